#include "operations/StreamUpload.h"

#include <utility>

#include "base/Error.h"
#include "image/Extent.h"
#include "image/Names.h"
#include "image/Walk.h"
#include "operations/XbeTitle.h"
#include "transfer/ByteSource.h"

namespace pelta::operations {
namespace {

class StreamActions : public image::WalkActions {
public:
    StreamActions(image::BlockSource& image, const RunOptions& options,
                  transfer::ConsoleSteps& console, std::function<bool()> stop)
        : m_image(image), m_options(options), m_console(console), m_stop(std::move(stop)) {}

    void Folder(const image::WalkStep& step) override {
        m_console.EnterFolder(step.Entry().RawName());
    }
    void File(const image::WalkStep& step) override { Send(step); }
    void Leave(const image::WalkStep&) override { m_console.LeaveFolder(); }
    bool StopRequested() override { return m_stop && m_stop(); }

private:
    void Send(const image::WalkStep& step) {
        const image::DirEntry& entry = step.Entry();
        image::CheckExtent(m_image, entry, "Cannot upload",
                           image::JoinNames(step.Path, image::NameText::Printable));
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
    transfer::ConsoleSteps& m_console;
    std::function<bool()> m_stop;
};

}  // namespace

ExtractOutcome StreamUpload(Session& session, RunObserver& observer, const RunOptions& options,
                            transfer::ConsoleSteps& console, std::function<bool()> stop) {
    if (!session.ImageFile) throw Error("No xISO image is open");
    const transfer::ClosedAtEnd closed(&console);
    image::BlockSource& image = *session.ImageFile;
    observer.RunStarted(options);
    console.Open(options.Console, stop);

    StreamActions actions(image, options, console, std::move(stop));
    if (image::Walk(image, actions) == image::WalkEnd::Completed) {
        console.WrapUp(session.TotalSize);
        observer.RunCompleted(Mode::Pelta);
        return ExtractOutcome::Completed;
    }
    console.Close();
    return ExtractOutcome::Aborted;
}

}  // namespace pelta::operations
