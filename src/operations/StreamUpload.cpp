#include "operations/StreamUpload.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "image/Extent.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/XbeTitle.h"
#include "transfer/ByteSource.h"

namespace pelta::operations {
namespace {

class StreamActions : public image::WalkActions {
public:
    StreamActions(image::BlockSource& image, const RunOptions& options,
                  transfer::ConsoleTransfer& console, std::function<bool()> stop)
        : m_image(image), m_options(options), m_console(console), m_stop(std::move(stop)) {}

    void Folder(image::WalkState& state) override {
        const image::DirEntry& entry = Entry(state);
        m_console.EnterFolder(entry.RawName());
        m_path.push_back(base::PrintableCp1252(entry.RawName()));
    }
    void File(image::WalkState& state) override { Send(Entry(state)); }
    void Leave(image::WalkState&) override {
        m_console.LeaveFolder();
        if (!m_path.empty()) m_path.pop_back();
    }
    bool StopRequested() override { return m_stop && m_stop(); }

private:
    static const image::DirEntry& Entry(const image::WalkState& state) {
        return state.EntryStack.at(static_cast<size_t>(state.Depth));
    }

    // The entry's path in the image, for messages.
    std::string PathOf(const image::DirEntry& entry) const {
        std::string path;
        for (const std::string& folder : m_path) path += folder + "/";
        return path + base::PrintableCp1252(entry.RawName());
    }

    void Send(const image::DirEntry& entry) {
        image::CheckExtent(m_image, entry, "Cannot upload", PathOf(entry));
        const int64_t pos = entry.StartSector * image::kSectorSize;
        transfer::ImageRangeBytes bytes(m_image, pos, entry.FileSize);
        if (IsDefaultXbe(entry.RawName()) && m_options.Title && !m_options.Title->empty()) {
            if (auto patch = XbeTitlePatch(m_image, entry, *m_options.Title))
                bytes.Overlay(patch->Offset, std::move(patch->Bytes));
        }
        m_console.SendBytes(bytes, entry.RawName());
    }

    image::BlockSource& m_image;
    const RunOptions& m_options;
    transfer::ConsoleTransfer& m_console;
    std::function<bool()> m_stop;
    std::vector<std::string> m_path;
};

}  // namespace

ExtractOutcome StreamUpload(Session& session, RunObserver& observer, const RunOptions& options,
                            transfer::ConsoleTransfer& console, std::function<bool()> stop) {
    if (!session.ImageFile) throw Error("No xISO image is open");
    const transfer::ClosedAtEnd closed(&console);
    image::BlockSource& image = *session.ImageFile;
    observer.RunStarted(options);
    console.Open(options.Console, stop);

    if (image.Size() < image::kDescriptorOffset + 28)
        throw DamagedImage("The image is too short to hold a volume descriptor");
    const image::RootLocation root = image::ReadRootLocation(image);
    const auto walk = std::make_unique<image::WalkState>();
    walk->ResetTables();
    walk->TableStart = 0;
    walk->TableSectors[0] = root.Sector;

    StreamActions actions(image, options, console, std::move(stop));
    if (image::Walk(image, *walk, root.Size, actions) == image::WalkEnd::Completed) {
        console.WrapUp(session.TotalSize);
        observer.RunCompleted(Mode::Pelta);
        return ExtractOutcome::Completed;
    }
    console.Close();
    return ExtractOutcome::Aborted;
}

}  // namespace pelta::operations
