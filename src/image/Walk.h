#pragma once

#include <cstdint>
#include <span>

#include "image/BlockSource.h"
#include "image/DirEntry.h"
#include "image/Directory.h"

namespace pelta::image {

// Where the walk stands: the entry it has just read and the folders above it.
struct WalkStep {
    // The entries from the root's table down to this one: Path[d] lies at depth d, and the last
    // is the entry itself. Valid during the call that hands it out.
    std::span<const DirEntry> Path;

    const DirEntry& Entry() const { return Path.back(); }
    int32_t Depth() const { return static_cast<int32_t>(Path.size()) - 1; }
};

// What a host does at each step of the walk, and its stop test. All do nothing by default.
class WalkActions {
public:
    virtual ~WalkActions() = default;
    // A folder entry; called before the walk descends into its table.
    virtual void Folder(const WalkStep&) {}
    // Any other entry.
    virtual void File(const WalkStep&) {}
    // A table the walk goes through next (the first, or the folder's last handed to Folder),
    // before any of its entries.
    virtual void Table(const Directory&) {}
    // The table of the folder step.Entry() is finished; the walk goes on after the folder.
    virtual void Leave(const WalkStep&) {}
    // The table the walk started in is finished.
    virtual void Complete() {}
    // Tested before each entry and before each leave or completion.
    virtual bool StopRequested() { return false; }
};

enum class WalkEnd { Completed, Stopped };

// The one depth-first walk over the directory tables, shared by every command: each table's
// entries in its order, a folder's contents as soon as its entry is met. It starts at the root
// table, where the volume descriptor places it, or, given the path of a folder (from the root
// down, as LookUp finds it), in that folder's table; the paths it hands out start at the root
// either way. Throws pelta::DamagedImage when the tables cannot be walked safely.
WalkEnd Walk(BlockSource& image, WalkActions& actions, std::span<const DirEntry> below = {});

}  // namespace pelta::image
