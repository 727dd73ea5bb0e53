#pragma once

#include <filesystem>
#include <optional>

#include "image/Partition.h"
#include "image/Volume.h"
#include "operations/Frontend.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"

namespace pelta::operations {

struct LoadResult {
    image::PartitionPlace Partition;  // where the game partition starts in the file
    image::VolumeInfo Volume;         // the load's checks, made on the partition
    std::optional<ScanResult> Scan;   // present when the header matched and the scan ran
};

// The load command after the file dialog. An empty name does nothing and returns nothing.
// Throws pelta::Error when the file cannot be opened or locked.
std::optional<LoadResult> LoadImage(Session& session, Frontend& ui,
                                    const std::filesystem::path& fileName);

}  // namespace pelta::operations
