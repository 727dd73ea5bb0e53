#pragma once

#include <cstdint>

#include "image/BlockSource.h"

namespace pelta::image {

inline constexpr int64_t kDescriptorOffset = 65536;
inline constexpr int64_t kMinimumImageSize = 67528;  // accepted only when strictly larger

// What the load checks find in an image.
struct VolumeInfo {
    int64_t Size = 0;
    bool SizeOk = false;
    bool HeaderOk = false;
    bool TailOk = false;
    uint32_t RootSector = 0;
    uint32_t RootSize = 0;
};

// Size, header and tail checks; the root table's place when the header matches.
VolumeInfo CheckVolume(BlockSource& image);

// The root table's place as the descriptor gives it, without comparing the identifiers (the
// extraction reads it again this way). Bytes the image does not hold read as 0.
struct RootLocation {
    int64_t Sector = 0;
    int64_t Size = 0;
};
RootLocation ReadRootLocation(BlockSource& image);

// The descriptor's time stamp, a Windows FILETIME: 100 ns units since 1601-01-01 UTC (0 when the
// writer left it unset). Bytes the image does not hold read as 0.
uint64_t ReadVolumeTime(BlockSource& image);

}  // namespace pelta::image
