/*
 * Runs MakeFolders over paths that are missing, present or blocked by a plain file, then reads the
 * modes back to see that new folders got 0700 and the old one was left alone.
 */
#include "base/PosixIo.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::base {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, so a folder that was never made fails the 0700 check. The mask drops
    // the file type bits.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MakeFolders, MakesWhatIsMissingWithTheModeAndLeavesTheRest) {
    testing::TempDir dir;
    // The umask belongs to the whole process, so it is restored below. With 022, mkdir's 0755
    // stays 0755.
    const mode_t savedMask = ::umask(022);
    ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
    testing::WriteBytes(dir / "file", std::vector<std::byte>(1, std::byte{'x'}));
    struct Case {
        const char* name;
        fs::path folder;
        int result;
    };
    const std::array cases = {
        Case{"a missing chain", dir / "a" / "b" / "c", 0},
        Case{"below an existing folder", dir / "kept" / "new", 0},
        Case{"an existing folder", dir / "kept", 0},
        Case{"a file in the way", dir / "file" / "sub", ENOTDIR},
        Case{"a file at the place", dir / "file", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MakeFolders(c.folder, 0700), c.result);
    }
    ::umask(savedMask);
    for (const fs::path& made :
         {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c", dir / "kept" / "new"})
        EXPECT_EQ(ModeOf(made), 0700u) << made;
    EXPECT_EQ(ModeOf(dir / "kept"), 0755u);
}

}  // namespace
}  // namespace pelta::base
