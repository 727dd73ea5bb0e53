#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "image/BlockSource.h"
#include "pack/ImageWriter.h"

namespace pelta::pack {

enum class ContainerFormat {
    Cci,  // "CCIM", LZ4 blocks, slices of their own cut past 0xFF000000 bytes
    Cso,  // "CISO" version 2, the console's form: LZ4 blocks, parts of 0xFFBF6000 bytes
};

// LZ4's high-compression levels run from 1 to 12; 0 is its fast mode.
inline constexpr int kFastLevel = 0;
inline constexpr int kHighestLevel = 12;
inline constexpr int kDefaultLevel = kHighestLevel;

struct ContainerOptions {
    ContainerFormat Format = ContainerFormat::Cci;
    int Level = kDefaultLevel;
    // Threads compressing; 0 takes one a core. The output is the same byte for byte whatever
    // the number.
    unsigned Threads = 0;
    // Replace files that hold the output's names; without it that is an error.
    bool Overwrite = false;
    // Where a slice is cut (CCI: once its data passes it; CSO: the size of every part but the
    // last); 0 for the format's own. Only tests set it: sets cut elsewhere are not the
    // console's.
    int64_t SliceLimit = 0;
    // Tested between batches of blocks: true ends the write, leaving no output.
    std::function<bool()> Stop;
    // Plain bytes compressed so far, of total.
    std::function<void(int64_t done, int64_t total)> Progress;
};

struct ContainerResult {
    pack::WriteEnd End = pack::WriteEnd::Stopped;
    std::vector<std::filesystem::path> Slices;  // in order, once written
    int64_t StoredBytes = 0;
    int64_t PlainBytes = 0;
};

// The names the slices of a set written to out take: out itself for one; Name.1.ext,
// Name.2.ext, ... for several ("Game.cci" or "Game.1.cci" alike give Game.1.cci, Game.2.cci).
std::vector<std::filesystem::path> ContainerSliceNames(const std::filesystem::path& out,
                                                       size_t count);

// Compresses plain (the bytes of an image) block by block into a CCI or CSO image at out, on
// several threads, in batches, the output written strictly in block order. A block that does
// not shrink is stored as it is. Every slice is written unnamed (or under a hidden name) beside
// out and named only once the last one is complete, so a refused, failed or stopped write
// leaves no file under a final name. Memory stays within a few tens of MiB whatever the size.
// Throws pelta::Error for a level out of range, a CCI input that is not whole 2048-byte
// sectors, an image too large for the format, output names already taken (without
// Overwrite), and failed reads or writes.
ContainerResult WriteContainer(image::BlockSource& plain, const std::filesystem::path& out,
                               const ContainerOptions& options = {});

// Writes the image of a tree (as WriteImage lays it out) straight into a CCI or CSO image at
// out: the writer's bytes go to the compressing threads as they are made, with no plain image
// anywhere, and the same bytes come out as WriteContainer of that image would give. writer's
// Stop is tested between pieces of file data, container's Stop and Progress (plain bytes of
// the image) between batches. Refusals of the tree come before those of the container, and
// both before any output exists.
ContainerResult WriteTreeContainer(const TreeNode& root, const std::filesystem::path& out,
                                   const WriterOptions& writer, const ContainerOptions& container);

}  // namespace pelta::pack
