#include "base/PosixIo.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::base {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicReplace, ReplacesTheWholeFileWithItsModeAndLeavesNoTemporary) {
    testing::TempDir dir;
    const fs::path file = dir / "settings.txt";
    testing::WriteBytes(file, std::vector<std::byte>(5000, std::byte{'o'}));
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(AtomicReplace(file, "new\r\n", 0600), 0);
    EXPECT_EQ(testing::ReadAll(file), "new\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"settings.txt"});
}

TEST(AtomicReplace, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporary) {
    testing::TempDir dir;
    // A folder where the file should be: the rename fails, after the temporary was written.
    fs::create_directory(dir / "taken");
    testing::WriteBytes(dir / "taken" / "inside", std::vector<std::byte>(1, std::byte{'x'}));
    EXPECT_NE(AtomicReplace(dir / "taken", "text", 0600), 0);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"taken"});
    // No folder to write in at all.
    EXPECT_EQ(AtomicReplace(dir / "missing" / "file", "text", 0600), ENOENT);
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MakeFolders, MakesWhatIsMissingWithTheModeAndLeavesTheRest) {
    testing::TempDir dir;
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
