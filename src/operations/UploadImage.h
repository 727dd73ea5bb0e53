#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "operations/ConsoleLimits.h"
#include "operations/ExtractImage.h"
#include "operations/RunObserver.h"
#include "operations/RunOptions.h"
#include "operations/Session.h"
#include "operations/SkipUpdate.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::operations {

// Where each file's bytes come from on their way to the console.
enum class UploadSource {
    // Unpacked first into a private staging folder (a new title written into the copy), sent
    // from there and deleted: the window's Pelta run, its conversation and its reports.
    Staged,
    // Read straight from the image into the data connection (a new title laid over on the way):
    // nothing is written locally.
    Streamed,
};

struct UploadRequest {
    // The title, the console settings with the game folder (GameFolderFor names one) and, for a
    // staged upload, where its staging folder is made (StagingParent, else beside Destination).
    RunOptions Run;
    UploadSource Source = UploadSource::Staged;
    // Leaves out the update folder at the image's root (see SkipUpdate.h).
    bool SkipUpdate = false;
};

enum class UploadStatus {
    // Every file went, and the console confirmed as many bytes as the scan counted.
    Uploaded,
    // Refused, failed on the way, or ended without the console confirming the whole image.
    Failed,
    // Stopped on request (Abort, a closing window, a signal).
    Interrupted,
};

struct UploadResult {
    UploadStatus Status = UploadStatus::Failed;
    // How the run ended, as an extraction says it: Completed or Aborted, or Refused when another
    // run was under way. Means nothing when Failure is set.
    ExtractOutcome Walk = ExtractOutcome::Refused;
    // Files and their bytes that the console confirmed, and those a resumed upload found there
    // already.
    int64_t FilesSent = 0;
    int64_t BytesSent = 0;
    int64_t FilesSkipped = 0;
    int64_t BytesSkipped = 0;
    // What SkipUpdate left out, or nothing when the image has no update folder (or it was not
    // asked).
    std::optional<SkippedFolder> Skipped;
    // From the request to the run's end.
    double Seconds = 0.0;
    // Why it is not Uploaded (UTF-8; a failure's own message, which may hold line breaks).
    std::string Reason;
    // The failure as it was thrown, for a front end that shows each error as it comes.
    std::exception_ptr Failure;
    // The failure was that the game folder is on the console already (a run without Resume).
    bool GameFolderExists = false;
};

// Why the session's scanned image cannot go to the console into settings' game folder, known
// before anything connects (the scan met damage, or the console cannot hold what it found), or
// nothing. UploadImage asks it first; a caller that checks several images before sending any
// asks it too.
std::optional<UploadRefusal> UploadRefusalFor(const Session& session,
                                              const transfer::ConsoleSettings& settings);

// An image's upload to the console: the loaded and scanned image of the session, into the game
// folder of request.Run.Console, each file from the chosen source through the console's steps.
// Refused before anything connects (see UploadRefusalFor), also when the title does not fit the
// XBE. The run is the
// session's run under way, so RequestAbort and RequestClose reach it; it reports through the
// observer as the window's Pelta run always has. Failures (pelta::Error) come back in the result,
// not thrown; the console's connection is closed however the run ends.
UploadResult UploadImage(Session& session, RunObserver& observer, const UploadRequest& request,
                         transfer::ConsoleSteps& console);

}  // namespace pelta::operations
