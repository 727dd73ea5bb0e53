/*
 * Streams an open image to the console in one walk: folders become enter and leave steps, and each
 * file is sent as a range of the image. StreamRun is both the walk's receiver and the session's
 * run under way, so a stop request set through the session is seen by the walk and by the
 * console's waits.
 */
#include "operations/StreamUpload.h"

#include <utility>

#include "base/Error.h"
#include "base/ScopeExit.h"
#include "image/Extent.h"
#include "image/Names.h"
#include "image/Walk.h"
#include "operations/XbeTitle.h"
#include "transfer/ByteSource.h"

namespace pelta::operations {
namespace {

class StreamRun : public RunUnderWay, public image::WalkActions {
public:
    StreamRun(image::BlockSource& image, const RunOptions& options, transfer::ConsoleSteps& console)
        : m_image(image), m_options(options), m_console(console) {}

    // Nothing is written locally.
    const std::filesystem::path& WorkFolder() const override { return m_noFolder; }
    size_t CopyBufferBytes() const override { return 0; }

    void Folder(const image::WalkStep& step) override {
        m_console.EnterFolder(step.Entry().RawName());
    }
    void File(const image::WalkStep& step) override { Send(step); }
    void Leave(const image::WalkStep&) override { m_console.LeaveFolder(); }
    bool StopRequested() override { return Stopping(); }

private:
    void Send(const image::WalkStep& step) {
        const image::DirEntry& entry = step.Entry();
        // The extent is checked before any byte of this file is sent, with its full path for the
        // error text.
        image::CheckExtent(m_image, entry, "Cannot upload",
                           image::JoinNames(step.Path, image::NameText::Printable));
        const int64_t pos = entry.StartSector * image::kSectorSize;
        transfer::ImageRangeBytes bytes(m_image, pos, entry.FileSize);
        if (IsDefaultXbe(entry.RawName()) && m_options.Title && !m_options.Title->empty()) {
            // The new title is laid over the outgoing bytes only; the image stays as it is.
            // Without a patch the file goes out unchanged.
            if (auto patch = XbeTitlePatch(m_image, entry, *m_options.Title))
                bytes.Overlay(patch->Offset, std::move(patch->Bytes));
        }
        m_console.SendBytes(bytes, entry.RawName());
    }

    image::BlockSource& m_image;
    const RunOptions& m_options;
    transfer::ConsoleSteps& m_console;
    const std::filesystem::path m_noFolder;
};

}  // namespace

ExtractOutcome StreamUpload(Session& session, RunObserver& observer, const RunOptions& options,
                            transfer::ConsoleSteps& console) {
    // A refusal comes before the observer or the console hears of anything, and leaves the other
    // run's pointer in place.
    if (session.ExtractRunning()) return ExtractOutcome::Refused;
    if (!session.ImageFile) throw Error("No xISO image is open");
    image::BlockSource& image = *session.ImageFile;
    StreamRun run(image, options, console);
    session.Running = &run;
    // Locals are destroyed in reverse order: closed goes first, then Running is cleared, then run
    // ends. The session thus never points at a dead run, and the stop test given to the console
    // stays valid until then.
    const base::ScopeExit running([&session] { session.Running = nullptr; });
    const transfer::ClosedAtEnd closed(&console);
    observer.RunStarted(options);
    // Abort and closing the window reach into every wait of the console and between a file's
    // pieces.
    console.Open(options.Console, [&run] { return run.Stopping(); });

    if (image::Walk(image, run) == image::WalkEnd::Completed) {
        // RunCompleted follows only if the wrap-up did not throw.
        console.WrapUp(session.TotalSize);
        observer.RunCompleted(Mode::Pelta);
        return ExtractOutcome::Completed;
    }
    // A stopped walk gets no wrap-up, and the caller learns of it from the result alone:
    // RunAborted is not called here.
    console.Close();
    return ExtractOutcome::Aborted;
}

}  // namespace pelta::operations
