#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/CompressedSource.h"
#include "image/Slices.h"

namespace pelta::image {

// CSO ("CISO") and ZSO ("ZISO"): a 24-byte header, the index right after it, then the blocks.
// Version 1 (and 0) blocks are raw deflate, flagged when stored uncompressed; version 2 blocks,
// the console's form, are flagged when compressed, each a little-endian u32 length and a raw
// LZ4 block of that length; ZSO is version 1's layout with raw LZ4 blocks.
inline constexpr int64_t kCsoHeaderSize = 24;
inline constexpr int64_t kCsoBlockSize = 2048;
inline constexpr int kCsoIndexShift = 2;
// A version 2 image is padded to a multiple of this, and split into parts of this many bytes
// (a multiple of it) when larger; the offsets run on across the parts.
inline constexpr int64_t kCsoFileAlignment = 0x400;
inline constexpr int64_t kCsoPartSize = 0xFFBF6000;

// Reads the index (in the first part) once and checks every entry: offsets increasing, after
// the index and inside the parts. Throws pelta::DamagedImage naming the part (and the block)
// for anything else, a missing part or one of another image included.
std::unique_ptr<CompressedSource> OpenCsoSource(std::vector<Slice> slices);

}  // namespace pelta::image
