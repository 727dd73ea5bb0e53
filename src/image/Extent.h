#pragma once

#include <cstdint>
#include <string_view>

#include "image/BlockSource.h"
#include "image/DirEntry.h"

namespace pelta::image {

// Throws pelta::DamagedImage "VERB PATH: the image holds only N of its M bytes" for a file of
// size bytes at pos of which the image holds only held: read on, it would come out short or
// padded with zeros.
[[noreturn]] void ThrowCutShort(std::string_view verb, std::string_view shownPath, int64_t held,
                                int64_t size);

// Throws as ThrowCutShort unless the image holds every one of the size bytes at pos. An empty
// file holds all of its none wherever it says it lies.
void CheckExtent(const BlockSource& image, int64_t pos, int64_t size, std::string_view verb,
                 std::string_view shownPath);

// The same for a file entry's data.
inline void CheckExtent(const BlockSource& image, const DirEntry& file, std::string_view verb,
                        std::string_view shownPath) {
    CheckExtent(image, file.StartSector * kSectorSize, file.FileSize, verb, shownPath);
}

}  // namespace pelta::image
