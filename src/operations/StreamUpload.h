#pragma once

#include <functional>

#include "operations/ExtractImage.h"
#include "operations/RunObserver.h"
#include "operations/RunOptions.h"
#include "operations/Session.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::operations {

// Sends the loaded image to the console file by file with the steps of Pelta mode, each file's
// bytes read straight from the image into the data connection: nothing is written locally, and
// a DEFAULT.XBE gets the new title on the way. The scan must have run (its TotalSize is the
// wrap-up's measure). stop is tested before every entry. However the run ends, it closes the
// connection.
ExtractOutcome StreamUpload(Session& session, RunObserver& observer, const RunOptions& options,
                            transfer::ConsoleSteps& console, std::function<bool()> stop = {});

}  // namespace pelta::operations
