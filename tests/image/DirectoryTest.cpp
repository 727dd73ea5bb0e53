#include "image/Directory.h"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/MemorySource.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"

namespace pelta::image {
namespace {

using testing::FindEntry;

pack::TreeNode Tree() {
    std::vector<pack::TreeNode> root;
    for (const char* name : {"j.txt", "B.TXT", "a.bin", "H", "e.dat", "G.XBE", "c", "I.ISO"})
        root.push_back(pack::TreeNode::File(name, name));
    root.push_back(pack::TreeNode::Dir(
        "MEDIA", {pack::TreeNode::File("Z", "zz"), pack::TreeNode::File("y", "y")}));
    return pack::TreeNode::Dir("", std::move(root));
}

// An entry says where it lies, so a mount or a tree view can name it without another walk.
TEST(Directory, EntriesSayWhereTheyLie) {
    const auto bytes = pack::BuildImage(Tree());
    MemorySource source(bytes);
    DirectoryReader reader(source);
    const Directory root = reader.ReadRoot();
    ASSERT_EQ(root.Count(), 9u);
    std::vector<DirEntry> all;
    for (size_t i = 0; i < root.Count(); ++i) all.push_back(root.At(i));
    const Directory media = reader.Read(*root.Find("MEDIA"));
    for (size_t i = 0; i < media.Count(); ++i) all.push_back(media.At(i));
    std::set<uint64_t> keys;
    for (const DirEntry& e : all) {
        SCOPED_TRACE(std::string(e.RawName()));
        EXPECT_EQ(e.TableSector * kSectorSize + e.TableOffset,
                  static_cast<int64_t>(FindEntry(bytes, e.RawName())));
        keys.insert(e.Key());
    }
    EXPECT_EQ(keys.size(), all.size());
}

class DirectoryShapeTest : public ::testing::TestWithParam<pack::TreeShape> {};

// The console's comparison finds every name in either case, whatever the tree's shape, and
// only whole names.
TEST_P(DirectoryShapeTest, FindsEveryNameInAnyCase) {
    const pack::TreeNode tree = Tree();
    MemorySource source(pack::BuildImage(tree, {GetParam()}));
    const Directory root = DirectoryReader(source).ReadRoot();
    for (const pack::TreeNode& child : tree.Children) {
        SCOPED_TRACE(child.Name);
        std::string other = child.Name;
        for (char& c : other) c = static_cast<char>(c ^ (std::isalpha(c) ? 0x20 : 0));
        const std::optional<DirEntry> exact = root.Find(child.Name);
        const std::optional<DirEntry> twin = root.Find(other);
        ASSERT_TRUE(exact && twin);
        EXPECT_EQ(exact->RawName(), child.Name);
        EXPECT_EQ(twin->Key(), exact->Key());
    }
    for (const char* missing : {"MEDI", "MEDIAS", "", "d", "K"}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(root.Find(missing));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DirectoryShapeTest,
                         ::testing::Values(pack::TreeShape::Balanced, pack::TreeShape::RightChain,
                                           pack::TreeShape::LeftChain));

// A table out of name order (another tool's, or a patched one) hides names from a search along
// its links; every name the walk hands out is still found.
TEST(Directory, FindsNamesInATableOutOfOrder) {
    auto bytes = pack::BuildImage(pack::TreeNode::Dir(
        "", {pack::TreeNode::File("A1", "a"), pack::TreeNode::File("B1", "b"),
             pack::TreeNode::File("C1", "c"), pack::TreeNode::File("D1", "d")}));
    bytes.at(FindEntry(bytes, "A1") + 14) = std::byte{'E'};  // first in the links, last by name
    MemorySource source(bytes);
    const Directory root = DirectoryReader(source).ReadRoot();
    ASSERT_EQ(root.At(0).RawName(), "E1");
    for (const char* name : {"B1", "C1", "D1", "E1"}) {
        SCOPED_TRACE(name);
        const std::optional<DirEntry> found = root.Find(name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->RawName(), name);
    }
    EXPECT_FALSE(root.Find("A1"));
}

// A folder that claimed its table may enter it again (a mount reads a table each time it is
// browsed); another folder naming that table is refused, as is a folder naming the root's.
TEST(TableOwners, LetsTheOwnerComeBackAndRefusesAnyOtherFolder) {
    auto bytes = pack::BuildImage(
        pack::TreeNode::Dir("", {pack::TreeNode::Dir("DIR", {pack::TreeNode::File("IN", "in")}),
                                 pack::TreeNode::Dir("DIS", {pack::TreeNode::File("ON", "on")})}));
    const size_t dir = FindEntry(bytes, "DIR");
    const size_t dis = FindEntry(bytes, "DIS");
    for (size_t i = 4; i < 12; ++i) bytes.at(dis + i) = bytes.at(dir + i);  // DIS names DIR's table
    MemorySource source(bytes);
    DirectoryReader reader(source);
    const Directory root = reader.ReadRoot();
    TableOwners owners;
    owners.Claim(root, nullptr);
    const DirEntry dirEntry = *root.Find("DIR");
    owners.CheckFolder(dirEntry, 0);
    owners.Claim(reader.Read(dirEntry), &dirEntry);
    EXPECT_NO_THROW(owners.CheckFolder(dirEntry, 0));
    EXPECT_THROW(owners.CheckFolder(*root.Find("DIS"), 0), DamagedImage);
    DirEntry intoRoot = dirEntry;
    intoRoot.StartSector = root.Sector();
    EXPECT_THROW(owners.CheckFolder(intoRoot, 0), DamagedImage);
}

}  // namespace
}  // namespace pelta::image
