#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/CompressedSource.h"
#include "image/Slices.h"

namespace pelta::image {

// CCI: "CCIM", then per file a 32-byte header, the blocks and their index after them. A split
// set is files of whole blocks, each with its own header and index, read one after another.
inline constexpr int64_t kCciHeaderSize = 32;
inline constexpr int64_t kCciBlockSize = 2048;
inline constexpr int kCciIndexAlignment = 2;
// A writer starts a new slice once the current one's data passes this, which keeps every
// slice (data, index and header) below the console's 4 GiB file limit.
inline constexpr int64_t kCciSliceLimit = 0xFF000000;

// Reads each slice's header and index once and checks every entry: offsets increasing,
// inside the file, the last one marking the end of the data before the index. Throws
// pelta::DamagedImage naming the slice (and the block) for anything else.
std::unique_ptr<CompressedSource> OpenCciSource(std::vector<Slice> slices);

}  // namespace pelta::image
