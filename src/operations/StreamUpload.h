#pragma once

#include "operations/ExtractImage.h"
#include "operations/RunObserver.h"
#include "operations/RunOptions.h"
#include "operations/Session.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::operations {

// Sends the loaded image to the console file by file with the steps of Pelta mode, each file's
// bytes read straight from the image into the data connection: nothing is written locally, and
// a DEFAULT.XBE gets the new title on the way. The scan must have run (its TotalSize is the
// wrap-up's measure). The run is the session's run under way: RequestAbort and RequestClose stop
// it before its next entry and between a file's pieces. However the run ends, it closes the
// connection. Refused while another run of the same session is under way.
ExtractOutcome StreamUpload(Session& session, RunObserver& observer, const RunOptions& options,
                            transfer::ConsoleSteps& console);

}  // namespace pelta::operations
