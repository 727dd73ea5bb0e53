/*
 * Checks how CheckExtent compares a file's sector and size with the length of the image, from the
 * wording of its message to the type of exception it throws.
 */
#include "image/Extent.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/MemorySource.h"
#include "support/TestData.h"

namespace pelta::image {
namespace {

// Every command that reads a file's data (extract, upload, repack) stops at the same bounds.
TEST(CheckExtent, HeldBytesAreCountedAtBothEnds) {
    // Ten sectors of 2048 bytes, 20480 in all. A file at sector 9 starts at byte 18432 and has
    // 2048 bytes left, so a size of 2049 is one too many.
    const MemorySource image(std::vector<std::byte>(10 * kSectorSize));
    struct Case {
        const char* name;
        int64_t sector, size;
        const char* message;  // nullptr: the image holds it all
    };
    // A start past the end counts as 0 bytes held, not as a negative number, and an empty file
    // passes wherever it starts.
    const std::array<Case, 6> cases{{
        {"inside", 2, 100, nullptr},
        {"up to the last byte", 9, kSectorSize, nullptr},
        {"one byte past the end", 9, kSectorSize + 1,
         "Cannot upload a/b: the image holds only 2048 of its 2049 bytes"},
        {"starting at the end", 10, 1, "Cannot upload a/b: the image holds only 0 of its 1 bytes"},
        {"starting past the end", 0x00FFFFFF, 5,
         "Cannot upload a/b: the image holds only 0 of its 5 bytes"},
        {"empty, past the end", 0x00FFFFFF, 0, nullptr},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirEntry file;
        file.StartSector = c.sector;
        file.FileSize = c.size;
        const std::string error =
            testing::ErrorOf([&] { CheckExtent(image, file, "Cannot upload", "a/b"); });
        EXPECT_EQ(error, c.message ? c.message : "");
        if (c.message) {
            // The comparison above sees only the text, so the type is checked by a second call.
            EXPECT_THROW(CheckExtent(image, file, "x", "y"), DamagedImage);
        }
    }
}

}  // namespace
}  // namespace pelta::image
