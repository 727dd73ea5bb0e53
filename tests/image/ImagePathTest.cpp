#include "image/ImagePath.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/DiskLayout.h"
#include "image/MemorySource.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "pack/ImageWriter.h"
#include "support/CountingSource.h"
#include "support/ImageBytes.h"
#include "support/TestData.h"

namespace pelta::image {
namespace {

using pack::TreeNode;
using testing::FindEntry;
using testing::GetLe32;

TreeNode Tree() {
    return TreeNode::Dir(
        "", {TreeNode::Dir("ALPHA", {TreeNode::Dir("BRAVO", {TreeNode::File("CHARLIE.TXT", "1"),
                                                             TreeNode::File("DELTA.TXT", "22")}),
                                     TreeNode::File("ECHO.BIN", "333")}),
             TreeNode::Dir("XRAY", {TreeNode::Dir("XDEEP", {TreeNode::File("XFILE", "4444")})}),
             TreeNode::Dir("YANKEE", {TreeNode::File("YFILE", "55555")}),
             TreeNode::File("caf\xE9.txt", "666666"), TreeNode::File("TOP.TXT", "7777777")});
}

int64_t TableOf(const std::vector<std::byte>& bytes, const char* folder) {
    return int64_t{GetLe32(bytes, FindEntry(bytes, folder) + 4)} * kSectorSize;
}

// A lookup reads the descriptor's root fields and then one table a level, those on its way
// and no other, whatever else the image holds.
TEST(ImagePath, LookUpReadsOnlyTheTablesOnItsWay) {
    const auto bytes = pack::BuildImage(Tree());
    testing::CountingSource source(std::make_unique<MemorySource>(bytes));
    const int64_t root = int64_t{GetLe32(bytes, testing::kRootSectorAt)} * kSectorSize;
    const std::optional<std::vector<DirEntry>> found =
        ImagePath("alpha/Bravo/charlie.txt").LookUp(source);
    ASSERT_TRUE(found);
    EXPECT_EQ(JoinNames(*found, NameText::Raw), "ALPHA/BRAVO/CHARLIE.TXT");
    EXPECT_EQ(source.reads,
              (std::vector<int64_t>{kDescriptorOffset + kDescriptorRootSector,
                                    kDescriptorOffset + kDescriptorRootSize, root,
                                    TableOf(bytes, "ALPHA"), TableOf(bytes, "BRAVO")}));
}

TEST(ImagePath, LookUpFindsNamesAsTheConsoleDoes) {
    struct Case {
        const char* typed;
        std::optional<std::string> found;  // the names from the root, or not found
    };
    const std::array<Case, 9> cases{{
        {"ALPHA/BRAVO/DELTA.TXT", "ALPHA/BRAVO/DELTA.TXT"},
        {"/alpha//bravo/", "ALPHA/BRAVO"},
        {"", ""},
        {"caf\xC3\xA9.txt", "caf\xE9.txt"},  // typed in UTF-8, held in Windows-1252
        {"CAF\xC3\xA9.TXT", "caf\xE9.txt"},
        {"CAF\xC3\x89.TXT", std::nullopt},             // only a to z have a case
        {"ALPHA/ECHO.BIN/CHARLIE.TXT", std::nullopt},  // a file on the way
        {"ALPHA/CHARLIE.TXT", std::nullopt},
        {"\xE6\x97\xA5", std::nullopt},  // no Windows-1252 form
    }};
    MemorySource source(pack::BuildImage(Tree()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::optional<std::vector<DirEntry>> found = ImagePath(c.typed).LookUp(source);
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (found) {
            EXPECT_EQ(JoinNames(*found, NameText::Raw), *c.found);
        }
    }
}

// The walk's checks hold on the way: a folder whose table is its parent's is refused, not
// looked through as often as the path names it.
TEST(ImagePath, LookUpRefusesATableSharedWithAFolderOnTheWay) {
    auto bytes = pack::BuildImage(Tree());
    const size_t xray = FindEntry(bytes, "XRAY");
    testing::PutLe32(bytes, xray + 4, GetLe32(bytes, testing::kRootSectorAt));
    testing::PutLe32(bytes, xray + 8, GetLe32(bytes, testing::kRootSizeAt));
    MemorySource source(bytes);
    EXPECT_TRUE(ImagePath("XRAY").LookUp(source));
    EXPECT_EQ(testing::ErrorOf([&] { ImagePath("XRAY/XRAY/TOP.TXT").LookUp(source); }),
              "damaged image: the root folder and folder \"XRAY\" share the directory table at "
              "sector " +
                  std::to_string(GetLe32(bytes, testing::kRootSectorAt)));
}

// What a set of paths takes, each entry once however many of the paths reach it.
TEST(ResolvePaths, CountsWhatThePathsTakeOnce) {
    struct Case {
        std::vector<const char*> paths;
        Selection figures;
    };
    const std::array<Case, 4> cases{{
        {{"ALPHA/BRAVO"}, {2, 1, 3}},
        {{"ALPHA", "alpha/bravo/delta.txt", "ALPHA"}, {3, 2, 6}},
        {{"TOP.TXT", "YANKEE"}, {2, 1, 12}},
        {{"XRAY", "/"}, {7, 5, 28}},
    }};
    MemorySource source(pack::BuildImage(Tree()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.front());
        const std::vector<ImagePath> paths(c.paths.begin(), c.paths.end());
        const Selection figures = ResolvePaths(source, paths, "game.iso");
        EXPECT_EQ(figures.Files, c.figures.Files);
        EXPECT_EQ(figures.Folders, c.figures.Folders);
        EXPECT_EQ(figures.Bytes, c.figures.Bytes);
    }
    EXPECT_EQ(
        testing::ErrorOf([&] {
            ResolvePaths(source, {ImagePath("ALPHA"), ImagePath("alpha/nothing")}, "game.iso");
        }),
        "\"alpha/nothing\" is not in game.iso");
}

}  // namespace
}  // namespace pelta::image
