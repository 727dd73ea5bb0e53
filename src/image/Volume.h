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

}  // namespace pelta::image
