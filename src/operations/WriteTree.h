#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "operations/SkipUpdate.h"
#include "pack/ContainerWriter.h"
#include "pack/ImageWriter.h"

namespace pelta::operations {

// What pack and repack wrote.
struct WrittenImage {
    pack::WriteEnd End = pack::WriteEnd::Stopped;
    pack::TreeFigures Figures;
    // The files written, in order: the image, or the compressed image's slices.
    std::vector<std::filesystem::path> Files;
    // Their bytes together (for an xISO its ImageBytes).
    int64_t StoredBytes = 0;
    // What was left out (--skip-update), if anything.
    std::optional<SkippedFolder> Skipped;
};

// Writes tree to out as an xISO, or, given container, compressed as it is made (no plain image
// anywhere). writer's Overwrite and Stop hold for either; progress gets (done, total): bytes of
// file data for an xISO, the image's bytes compressed for a container. Every refusal of the
// tree comes before the output exists; nothing is left under a final name unless it completes.
WrittenImage WriteTree(const pack::TreeNode& tree, const std::filesystem::path& out,
                       pack::WriterOptions writer,
                       const std::optional<pack::ContainerOptions>& container,
                       const std::function<void(int64_t done, int64_t total)>& progress);

}  // namespace pelta::operations
