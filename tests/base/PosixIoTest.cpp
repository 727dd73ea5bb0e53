#include "base/PosixIo.h"

#include <sys/stat.h>

#include <algorithm>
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

}  // namespace
}  // namespace pelta::base
