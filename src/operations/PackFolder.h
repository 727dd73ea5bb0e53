#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "operations/WriteTree.h"
#include "pack/ContainerWriter.h"

namespace pelta::operations {

struct PackOptions {
    std::filesystem::path Folder;
    std::filesystem::path Out;
    bool Overwrite = false;
    // The image compressed as it is made (CCI or CSO), or none for an xISO.
    std::optional<pack::ContainerOptions> Container;
    // Leave the dashboard update folder at the folder's root out.
    bool SkipUpdate = false;
    // True once the write is to stop (tested between pieces); it then leaves no output.
    std::function<bool()> Stop;
    // As WriteTree reports it.
    std::function<void(int64_t done, int64_t total)> Progress;
};

using PackResult = WrittenImage;

// Makes an image of a host folder's tree at options.Out. An older image at Out that lies in
// the folder is not packed into the new one. Every refusal (with the host path and why) comes
// before the output exists.
PackResult PackFolder(const PackOptions& options);

}  // namespace pelta::operations
