#pragma once

#include <cstdint>

#include "operations/Frontend.h"
#include "operations/Session.h"

namespace pelta::operations {

enum class ExtractOutcome { Completed, Aborted, Refused };

// The Extract command: the whole run, in the mode the front end reports.
ExtractOutcome RunExtraction(Session& session, Frontend& ui);

// The Abort button: sets the flag and disables the two buttons.
void RequestAbort(Session& session, Frontend& ui);

// The per-entry steps the extraction walk calls for EntryStack[depth].
void EnterFolder(Session& session, Frontend& ui, int32_t depth);
void ExtractEntry(Session& session, Frontend& ui, int32_t depth);

}  // namespace pelta::operations
