#pragma once

#include <cstdint>

#include "image/BlockSource.h"
#include "image/DirEntry.h"

namespace pelta::image {

// The four actions a host gives the walk, plus the stop test. All do nothing by default.
class WalkActions {
public:
    virtual ~WalkActions() = default;
    // A folder entry was read into EntryStack[Depth]; called before the descent.
    virtual void Folder(WalkState&) {}
    // Any other entry was read into EntryStack[Depth]; may move the image position freely.
    virtual void File(WalkState&) {}
    // The table at Depth > 0 is finished; called before Depth is lowered.
    virtual void Leave(WalkState&) {}
    // The root table is finished.
    virtual void Complete(WalkState&) {}
    // Tested before each entry read and before each leave or completion action.
    virtual bool StopRequested() { return false; }
};

enum class WalkEnd { Completed, Stopped };

// The one depth-first walk over the directory tables, shared by the scan and the extraction.
// Starts at Depth 0 with TableSectors[0] set; rootTableSize bounds the root table.
// Throws pelta::DamagedImage when the tables cannot be walked safely.
WalkEnd Walk(BlockSource& image, WalkState& state, int64_t rootTableSize, WalkActions& actions);

}  // namespace pelta::image
