/*
 * Measures a file's place against the image's size and turns any shortfall into DamagedImage.
 */
#include "image/Extent.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/Error.h"

namespace pelta::image {

void ThrowCutShort(std::string_view verb, std::string_view shownPath, int64_t held, int64_t size) {
    throw DamagedImage(
        fmt::format("{} {}: the image holds only {} of its {} bytes", verb, shownPath, held, size));
}

void CheckExtent(const BlockSource& image, int64_t pos, int64_t size, std::string_view verb,
                 std::string_view shownPath) {
    if (size <= 0) return;
    const int64_t imageSize = image.Size();
    if (pos < 0 || pos > imageSize) ThrowCutShort(verb, shownPath, 0, size);
    // Subtracting avoids the overflow pos + size could have. In an image of 1000 bytes, pos 900
    // and size 200 give 100 held.
    if (imageSize - pos < size) ThrowCutShort(verb, shownPath, imageSize - pos, size);
}

}  // namespace pelta::image
