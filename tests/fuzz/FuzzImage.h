#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/Volume.h"

namespace pelta::fuzz {

// The first 32 sectors of an image hold nothing the program reads but the size check, so the
// fuzz inputs leave them out: an input is the image from its volume descriptor on, and these
// zero bytes are put back in front. Mutations then land where the walk actually looks.
inline std::vector<std::byte> ImageFromInput(const uint8_t* data, size_t size) {
    std::vector<std::byte> bytes(static_cast<size_t>(image::kDescriptorOffset) + size);
    for (size_t i = 0; i < size; ++i)
        bytes[static_cast<size_t>(image::kDescriptorOffset) + i] = std::byte(data[i]);
    return bytes;
}

}  // namespace pelta::fuzz
