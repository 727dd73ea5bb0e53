// The layout other tools for this format rely on, read straight from the bytes (not through
// the project's walk): each directory table a search tree ordered by upper-cased names and
// balanced, entries inside one sector, file data sector-aligned and apart, the descriptor and
// both identifiers, the length a whole number of sectors.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PackFixtures.h"
#include "image/FileSource.h"
#include "pack/ImageWriter.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using pack::TreeNode;

// A 64-bit type keeps products with 32-bit sector numbers from wrapping: sector 2097152 already
// lies at 4 GiB.
constexpr int64_t kSector = 2048;

// Changes ASCII letters only and leaves other bytes, such as those of accented letters, as they
// are. After it '_' (0x5F) sorts behind 'Z' (0x5A), whereas in byte order it comes before 'a'
// (0x61).
std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Reads a little-endian number of one to four bytes: 00 08 00 00 gives 2048. The use of at() makes
// an offset outside the image throw instead of reading past the buffer.
uint32_t Le(const std::vector<std::byte>& b, int64_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::to_integer<uint32_t>(b.at(static_cast<size_t>(at + i))) << (8 * i);
    return v;
}

struct Entry {
    std::string Name;
    uint32_t Sector, Size;
    uint8_t Attributes;
};

// Compares an image with the tree it was built from. CheckFolder descends through both together,
// Subtree reads one directory table, and the sectors used by tables and files are gathered on the
// way and tested for overlap at the end. Extents and the greatest height accumulate, so each image
// needs its own checker, and the image has to outlive it because only a reference is kept.
class FormatChecker {
public:
    explicit FormatChecker(const std::vector<std::byte>& image) : m_image(image) {}

    void CheckImage(const TreeNode& root) {
        ASSERT_EQ(m_image.size() % kSector, 0u);
        const std::string id = "MICROSOFT*XBOX*MEDIA";
        // The descriptor is the sector at 65536. The identifier opens it and also fills its last
        // 20 bytes, from 2028 to 2048.
        for (int64_t at : {int64_t{65536}, int64_t{65536 + 2028}})
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m_image.at(at)), 20), id) << at;
        // The two fields after the first identifier hold the root table's first sector and its
        // size in bytes.
        CheckFolder(Le(m_image, 65536 + 20, 4), Le(m_image, 65536 + 24, 4), root, "");
        // No two tables or files share a sector, and all lie inside the image past the descriptor.
        std::sort(m_extents.begin(), m_extents.end());
        // Extents are half-open and sorted by first sector, so comparing neighbours is enough to
        // find an overlap. The descriptor is sector 32, hence the lower bound.
        for (size_t i = 0; i < m_extents.size(); ++i) {
            EXPECT_GT(m_extents[i].first, 32) << "sector " << m_extents[i].first;
            EXPECT_LE(m_extents[i].second * kSector, static_cast<int64_t>(m_image.size()));
            if (i > 0) {
                EXPECT_LE(m_extents[i - 1].second, m_extents[i].first);
            }
        }
    }

    int MaxHeight() const { return m_maxHeight; }

private:
    void CheckFolder(uint32_t sector, uint32_t size, const TreeNode& node,
                     const std::string& where) {
        ASSERT_EQ(size % kSector, 0u) << where;
        AddExtent(sector, size);
        // These members describe the table being read and serve Subtree only. The recursion below
        // overwrites them, which does no harm because the whole table has by then been read into
        // the local inOrder.
        m_table = int64_t{sector} * kSector;
        m_tableSize = size;
        m_seen.clear();
        std::vector<Entry> inOrder;
        int height = 0;
        // The table of an empty folder holds padding and no entry, so there is nothing to read at
        // offset 0.
        if (!node.Children.empty()) height = Subtree(0, inOrder, where);
        m_maxHeight = std::max(m_maxHeight, height);
        ASSERT_EQ(inOrder.size(), node.Children.size()) << where << ": entries reachable";
        // The order is strict, so two names that differ only in case would fail here.
        for (size_t i = 1; i < inOrder.size(); ++i)
            EXPECT_LT(Upper(inOrder[i - 1].Name), Upper(inOrder[i].Name)) << where;
        for (const TreeNode& child : node.Children) {
            const auto it = std::find_if(inOrder.begin(), inOrder.end(),
                                         [&](const Entry& e) { return e.Name == child.Name; });
            ASSERT_NE(it, inOrder.end()) << where << "/" << child.Name;
            const Entry entry = *it;
            if (child.Folder) {
                EXPECT_EQ(entry.Attributes, 16);
                CheckFolder(entry.Sector, entry.Size, child, where + "/" + child.Name);
            } else if (entry.Size > 0) {
                AddExtent(entry.Sector, entry.Size);
                const std::string data(
                    reinterpret_cast<const char*>(&m_image.at(int64_t{entry.Sector} * kSector)),
                    entry.Size);
                // A node from a host folder names its file, and one built in a test carries its
                // bytes itself.
                EXPECT_EQ(data,
                          child.HostFile.empty() ? child.Data : testing::ReadAll(child.HostFile))
                    << where << "/" << child.Name;
            }
        }
    }

    // Reads the subtree at offset (4-byte units), appends it in order; returns its height and
    // checks the balance at every node (the subtrees' heights differ by at most one).
    int Subtree(uint32_t offset, std::vector<Entry>& out, const std::string& where) {
        const int64_t pos = int64_t{offset} * 4;
        // Links that form a loop or share a subtree reach an offset twice. The expectation only
        // records this; the HasFailure test below is what ends the recursion.
        EXPECT_TRUE(m_seen.insert(pos).second) << where << ": offset reached twice";
        EXPECT_LE(pos + 14, m_tableSize) << where;
        const int64_t at = m_table + pos;
        const uint32_t left = Le(m_image, at, 2), right = Le(m_image, at + 2, 2);
        const auto nameLength = static_cast<int64_t>(Le(m_image, at + 13, 1));
        EXPECT_LE(pos % kSector + 14 + nameLength, kSector) << where << ": entry crosses a sector";
        Entry e{std::string(reinterpret_cast<const char*>(&m_image.at(at + 14)), nameLength),
                Le(m_image, at + 4, 4), Le(m_image, at + 8, 4),
                static_cast<uint8_t>(Le(m_image, at + 12, 1))};
        if (::testing::Test::HasFailure()) return 0;
        // Offset 0 is the table's root, which no entry links to, so a link of 0 can mean that
        // there is no subtree.
        const int hl = left ? Subtree(left, out, where) : 0;
        // Adding the entry between its left and right subtrees is what makes the list come out in
        // search order.
        out.push_back(e);
        const int hr = right ? Subtree(right, out, where) : 0;
        EXPECT_LE(std::abs(hl - hr), 1) << where << ": unbalanced at " << e.Name;
        return 1 + std::max(hl, hr);
    }

    void AddExtent(uint32_t sector, uint32_t size) {
        // The end is exclusive and rounded up: 5000 bytes at sector 40 give 40 to 43.
        m_extents.emplace_back(sector, sector + (size + kSector - 1) / kSector);
    }

    const std::vector<std::byte>& m_image;
    int64_t m_table = 0, m_tableSize = 0;
    std::set<int64_t> m_seen;
    std::vector<std::pair<int64_t, int64_t>> m_extents;
    int m_maxHeight = 0;
};

std::vector<std::byte> ReadBytes(const fs::path& path) {
    const std::string all = testing::ReadAll(path);
    const auto* p = reinterpret_cast<const std::byte*>(all.data());
    return {p, p + all.size()};
}

TEST(SearchTree, EveryFolderSizeGivesAnOrderedBalancedTable) {
    // The counts lie around powers of two, where the least possible height changes: 7 entries fit
    // in 3 levels, 8 need 4.
    for (int n : {1, 2, 3, 4, 7, 8, 15, 16, 17, 40, 100}) {
        std::vector<TreeNode> files;
        // Upper-cased order differs from byte order: '_' sorts after the letters there.
        for (int i = 0; i < n; ++i)
            files.push_back(TreeNode::File((i % 2   ? "_"
                                            : i % 3 ? "b"
                                                    : "B") +
                                               std::to_string(i * 37 % 101),
                                           testing::Pattern(static_cast<size_t>(i), i)));
        const TreeNode tree = TreeNode::Dir("", std::move(files));
        const std::vector<std::byte> bytes = pack::BuildImage(tree);
        FormatChecker checker(bytes);
        checker.CheckImage(tree);
        int perfect = 0;
        while ((1 << perfect) <= n) ++perfect;  // floor(log2 n) + 1
        // Balance at each node alone would allow taller trees: 7 entries can pass that check with
        // 4 levels. Equality demands the least height.
        EXPECT_EQ(checker.MaxHeight(), perfect) << n << " entries";
    }
}

TEST(SearchTree, PackedFolderHasTheLayoutOtherToolsRead) {
    testing::TempDir dir;
    testing::MakeMixedTree(dir / "in");
    const TreeNode tree = pack::TreeFromFolder(dir / "in");
    ASSERT_EQ(pack::WriteImageFile(tree, dir / "out.iso"), pack::WriteEnd::Completed);
    const std::vector<std::byte> bytes = ReadBytes(dir / "out.iso");
    FormatChecker checker(bytes);
    checker.CheckImage(tree);
    // 700 lies between 512 and 1024, so the least height is 10; the root, with 9 entries, needs
    // only 4.
    EXPECT_EQ(checker.MaxHeight(), 10);  // the 700 entries of Many
}

}  // namespace
}  // namespace pelta
