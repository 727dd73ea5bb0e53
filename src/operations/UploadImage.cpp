#include "operations/UploadImage.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/ScopeExit.h"
#include "image/Extent.h"
#include "image/Names.h"
#include "image/Partition.h"
#include "image/Walk.h"
#include "operations/ConsoleLimits.h"
#include "operations/SkipUpdate.h"
#include "operations/UploadSteps.h"
#include "operations/XbeTitle.h"
#include "transfer/ByteSource.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::operations {
namespace {

// The streamed upload: the walk hands each file's slice of the image to the console.
class StreamRun : public RunUnderWay, public image::WalkActions {
public:
    StreamRun(Session& session, RunObserver& observer, const RunOptions& options,
              UploadSteps& steps)
        : m_session(session), m_observer(observer), m_options(options), m_steps(steps) {}

    ExtractOutcome Run(int64_t bytesToSend) {
        if (!m_session.ImageFile) throw Error("No xISO image is open");
        m_session.Running = this;
        const base::ScopeExit running([this] { m_session.Running = nullptr; });
        m_observer.RunStarted(m_options);
        m_steps.Open(*this);
        if (image::Walk(*m_session.ImageFile, *this) == image::WalkEnd::Completed) {
            m_steps.WrapUp(bytesToSend);
            m_observer.RunCompleted(Mode::Pelta);
            return ExtractOutcome::Completed;
        }
        m_steps.Close();
        return ExtractOutcome::Aborted;
    }

    // Nothing is written locally.
    const std::filesystem::path& WorkFolder() const override { return m_noFolder; }
    size_t CopyBufferBytes() const override { return 0; }

    // The options' filter as an extraction takes it: a folder it refuses is left out whole.
    void Folder(const image::WalkStep& step) override {
        if (Refused(step)) return;
        m_steps.EnterFolder(step.Entry());
    }
    void File(const image::WalkStep& step) override {
        if (!Refused(step)) Send(step);
    }
    void Leave(const image::WalkStep& step) override {
        if (step.Depth() == m_refusedFolder) {
            m_refusedFolder = kNone;
        } else if (step.Depth() < m_refusedFolder) {
            m_steps.LeaveFolder();
        }
    }
    bool StopRequested() override { return Stopping(); }

private:
    static constexpr int32_t kNone = INT32_MAX;

    bool Refused(const image::WalkStep& step) {
        if (step.Depth() > m_refusedFolder) return true;
        if (!m_options.Filter || m_options.Filter(step)) return false;
        if (step.Entry().IsFolder()) m_refusedFolder = step.Depth();
        return true;
    }

    void Send(const image::WalkStep& step) {
        image::BlockSource& image = *m_session.ImageFile;
        const image::DirEntry& entry = step.Entry();
        image::CheckExtent(image, entry, "Cannot upload",
                           image::JoinNames(step.Path, image::NameText::Printable));
        auto bytes = std::make_unique<transfer::ImageRangeBytes>(
            image, entry.StartSector * image::kSectorSize, entry.FileSize);
        if (IsDefaultXbe(entry.RawName()) && m_options.Title && !m_options.Title->empty()) {
            if (auto patch = XbeTitlePatch(image, entry, *m_options.Title))
                bytes->Overlay(patch->Offset, std::move(patch->Bytes));
        }
        m_steps.Send(std::move(bytes), entry);
    }

    Session& m_session;
    RunObserver& m_observer;
    const RunOptions& m_options;
    UploadSteps& m_steps;
    const std::filesystem::path m_noFolder;
    // The depth of the folder the filter refused that the walk is in, or kNone.
    int32_t m_refusedFolder = kNone;
};

// The run from the chosen source; stopped says afterwards, however it ended, whether it was
// asked to stop.
ExtractOutcome RunFrom(UploadSource source, Session& session, RunObserver& observer,
                       const RunOptions& options, int64_t bytesToSend, UploadSteps& steps,
                       bool& stopped) {
    if (source == UploadSource::Staged) {
        ExtractRun run(session, observer, options, &steps);
        const base::ScopeExit note([&] { stopped = run.Stopping(); });
        return run.Run();
    }
    StreamRun run(session, observer, options, steps);
    const base::ScopeExit note([&] { stopped = run.Stopping(); });
    return run.Run(bytesToSend);
}

// Whether the console holds the whole image: every file confirmed (or found there already)
// and as many bytes as the scan counted, less what was left out.
void Judge(UploadResult& result, int64_t bytesToSend, bool wrappedUp, bool stopped) {
    const int64_t confirmed = result.BytesSent + result.BytesSkipped;
    if (result.Failure) {
        result.Status = stopped ? UploadStatus::Interrupted : UploadStatus::Failed;
    } else if (result.Walk == ExtractOutcome::Aborted) {
        result.Status = UploadStatus::Interrupted;
    } else if (result.Walk != ExtractOutcome::Completed || !wrappedUp) {
        result.Reason = fmt::format("incomplete: {} of {} bytes confirmed by the console",
                                    confirmed, bytesToSend);
    } else if (confirmed != bytesToSend) {
        // Every file was confirmed, but not the bytes the scan counted: the upload walked
        // another tree than the scan did, which an image rewritten in between gives (a caller
        // that checks several images first uploads the last ones minutes later).
        result.Reason = fmt::format(
            "the console confirmed {} bytes of files where the image held {} when it was checked; "
            "it changed during the call",
            confirmed, bytesToSend);
    } else {
        result.Status = UploadStatus::Uploaded;
    }
}

}  // namespace

std::optional<UploadRefusal> UploadRefusalFor(const Session& session,
                                              const transfer::ConsoleSettings& settings) {
    return session.ConsoleLimits.Refusal(
        ConsoleGameFolder(settings.Partition, settings.GameFolder));
}

UploadResult UploadImage(Session& session, RunObserver& observer, const UploadRequest& request,
                         transfer::ConsoleSteps& console) {
    UploadResult result;
    // The image and its state are single: a second run from inside a running one would tear
    // them apart.
    if (session.ExtractRunning()) {
        result.Reason = "another run is under way";
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    RunOptions options = request.Run;
    options.Mode = Mode::Pelta;
    bool stopped = false;
    int64_t bytesToSend = session.TotalSize;
    {
        UploadSteps steps(console, options.Console);
        try {
            // Before anything changes or connects: a title the XBE cannot hold, and an image
            // the console would refuse part of half-way, leaving the rest behind.
            if (options.Title && !options.Title->empty()) EncodeXbeTitle(*options.Title);
            if (const auto refusal = UploadRefusalFor(session, options.Console)) refusal->Raise();
            if (request.SkipUpdate) {
                // A completed staged run closed the image; the next one opens it again.
                if (!session.ImageFile && !session.ImagePath.empty())
                    session.ImageFile = image::OpenImage(session.ImagePath);
                if (!session.ImageFile) throw Error("No xISO image is open");
                result.Skipped = FindSystemUpdate(*session.ImageFile);
            }
            if (result.Skipped) {
                bytesToSend -= result.Skipped->Bytes;
                options.Filter = [given = std::move(options.Filter)](const image::WalkStep& step) {
                    return !IsSystemUpdate(step) && (!given || given(step));
                };
            }
            result.Walk =
                RunFrom(request.Source, session, observer, options, bytesToSend, steps, stopped);
        } catch (const Error& e) {
            result.Failure = std::current_exception();
            result.Reason = e.what();
            result.GameFolderExists =
                dynamic_cast<const transfer::GameFolderExists*>(&e) != nullptr;
        }
        if (steps.Opened()) {
            const transfer::UploadProgress& done = steps.Progress();
            result.FilesSent = done.FilesSent();
            result.BytesSent = done.BytesSent();
            result.FilesSkipped = done.FilesSkipped();
            result.BytesSkipped = done.BytesSkipped();
        }
        Judge(result, bytesToSend, steps.Opened() && steps.Progress().WrappedUp(), stopped);
    }
    result.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace pelta::operations
