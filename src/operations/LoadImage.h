#pragma once

#include <filesystem>
#include <optional>

#include "image/Partition.h"
#include "image/Volume.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"

namespace pelta::operations {

struct LoadResult {
    image::PartitionPlace Partition;  // where the game partition starts in the file
    int64_t FileSize = 0;             // the whole file, partition and all around it
    image::VolumeInfo Volume;         // the load's checks, made on the partition
    std::optional<ScanResult> Scan;   // present when the header matched and the scan ran
};

// Opens the image, finds its game partition and checks its size and identifiers, reporting what
// it found (no scan). The image stays open in the session whatever the verdicts. Throws
// pelta::Error when it cannot be opened.
LoadResult OpenAndCheck(Session& session, RunObserver& observer,
                        const std::filesystem::path& fileName);

// The load command after the file dialog: the open and check, then the scan when the header
// identifier is there. An empty name does nothing and returns nothing.
// Throws pelta::Error when the file cannot be opened or locked.
std::optional<LoadResult> LoadImage(Session& session, RunObserver& observer,
                                    const std::filesystem::path& fileName);

// The load of a command that needs an xISO image: throws unless the image has the size and the
// header identifier of one, so the result always holds the scan.
LoadResult LoadXisoImage(Session& session, RunObserver& observer,
                         const std::filesystem::path& fileName);

}  // namespace pelta::operations
