#pragma once

#include <cstdint>
#include <functional>

#include "image/DirEntry.h"

#include "operations/Frontend.h"
#include "operations/Session.h"

namespace pelta::operations {

enum class ExtractOutcome { Completed, Aborted, Refused };

// Which entries a run unpacks, asked for EntryStack[Depth] of each entry the walk meets. A
// folder it refuses is not created, and nothing below it is unpacked.
using EntryFilter = std::function<bool(const image::WalkState&)>;

// The Extract command: the whole run, in the mode the front end reports; with a filter, only
// the entries it takes.
ExtractOutcome RunExtraction(Session& session, Frontend& ui, const EntryFilter& filter = {});

// The Abort button: sets the flag and disables the two buttons.
void RequestAbort(Session& session, Frontend& ui);

// The per-entry steps the extraction walk calls for EntryStack[depth].
void EnterFolder(Session& session, Frontend& ui, int32_t depth);
void ExtractEntry(Session& session, Frontend& ui, int32_t depth);

}  // namespace pelta::operations
