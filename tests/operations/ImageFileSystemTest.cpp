// The file system a mount serves, driven without FUSE: what a kernel would ask of it.
#include "operations/ImageFileSystem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "image/Container.h"
#include "image/DiskLayout.h"
#include "image/MemorySource.h"
#include "image/Names.h"
#include "image/Partition.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "pack/ImageWriter.h"
#include "support/ContainerBytes.h"
#include "support/CountingSource.h"
#include "support/DamagedImages.h"
#include "support/FullDisc.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

using pack::TreeNode;
using testing::Pattern;
constexpr uint64_t kRoot = ImageFileSystem::kRootInode;

TreeNode Tree() {
    return TreeNode::Dir(
        "", {TreeNode::Dir("ALPHA",
                           {TreeNode::Dir("BRAVO", {TreeNode::File("CHARLIE.TXT", Pattern(5000, 1)),
                                                    TreeNode::File("DELTA.TXT", "22")}),
                            TreeNode::File("ECHO.BIN", Pattern(70000, 2)), TreeNode::Dir("EMPTY")}),
             TreeNode::File("caf\xE9.txt", "666666"), TreeNode::File("NONE.BIN", ""),
             TreeNode::File("TOP.TXT", Pattern(3 * 2048 + 5, 3))});
}

// An image source and the file system over it.
struct Served {
    explicit Served(std::unique_ptr<image::BlockSource> file)
        : Image(image::OpenImage(std::move(file))), Fs(*Image) {}
    explicit Served(const std::vector<std::byte>& bytes)
        : Served(std::make_unique<image::MemorySource>(bytes)) {}

    std::unique_ptr<image::PartitionSource> Image;
    ImageFileSystem Fs;
};

// The node at path (names looked up one a level, as a kernel does), or nullopt.
std::optional<FsNode> Resolve(ImageFileSystem& fs, const std::vector<std::string>& names) {
    std::optional<FsNode> node = fs.Node(kRoot);
    for (const std::string& name : names) {
        node = fs.LookUp(node->Inode, name);
        if (!node) return std::nullopt;
    }
    return node;
}

std::string ReadWhole(ImageFileSystem& fs, uint64_t file, size_t piece) {
    fs.Open(file);
    std::string out;
    std::vector<std::byte> buffer(piece);
    for (size_t n; (n = fs.Read(file, static_cast<int64_t>(out.size()), buffer)) > 0;)
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    return out;
}

struct Seen {
    std::string Path;  // UTF-8
    bool Folder = false;
    int64_t Size = 0;
    uint64_t Inode = 0;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> Walked(image::BlockSource& image) {
    struct Collector : image::WalkActions {
        void Folder(const image::WalkStep& s) override { Add(s); }
        void File(const image::WalkStep& s) override { Add(s); }
        void Add(const image::WalkStep& s) {
            seen.push_back({image::JoinNames(s.Path, image::NameText::Utf8), s.Entry().IsFolder(),
                            s.Entry().FileSize, s.Entry().Key() + 2});
        }
        std::vector<Seen> seen;
    } collector;
    image::Walk(image, collector);
    return collector.seen;
}

// Everything below folder as listings show it, each entry looked up again by its name.
void Listed(ImageFileSystem& fs, uint64_t folder, const std::string& prefix,
            std::vector<Seen>& out) {
    const std::shared_ptr<const FsListing> listing = fs.List(folder);
    for (size_t i = 0; i < listing->Count(); ++i) {
        const std::string name = listing->Name(i);
        const FsNode node = listing->Node(i);
        out.push_back({prefix + name, node.Folder, node.Size, node.Inode});
        const std::optional<FsNode> found = fs.LookUp(folder, name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->Inode, node.Inode) << name;
        if (node.Folder) Listed(fs, node.Inode, prefix + name + "/", out);
    }
}

void Files(const TreeNode& node, const std::string& prefix,
           std::map<std::string, std::string>& out) {
    for (const TreeNode& child : node.Children) {
        const std::string path = prefix + base::Cp1252ToUtf8(child.Name);
        if (child.Folder)
            Files(child, path + "/", out);
        else
            out[path] = child.Data;
    }
}

std::unique_ptr<image::BlockSource> Compressed(const std::vector<std::byte>& plain, bool cci) {
    testing::MemorySlices slices;
    const testing::PlainBlocks blocks = [&](int64_t i, std::span<std::byte> out) {
        std::memcpy(out.data(), plain.data() + i * static_cast<int64_t>(out.size()), out.size());
    };
    if (cci)
        testing::WriteCci(static_cast<int64_t>(plain.size()), blocks, slices.Sink());
    else
        testing::WriteCso(static_cast<int64_t>(plain.size()), blocks, slices.Sink());
    return std::make_unique<image::MemorySource>(slices.Slices.at(0));
}

// Listings, lookups, nodes and bytes are those of the walk and of the tree packed, whatever
// holds the image: plain bytes, a full disc, a CCI or CSO image.
TEST(ImageFileSystem, ShowsWhatTheWalkHandsOutWithTheFilesBytes) {
    const std::vector<std::byte> plain = pack::BuildImage(Tree());
    testing::TempDir dir;
    const std::filesystem::path disc = dir / "disc.iso";
    testing::WriteFullDisc(disc, plain, testing::kXgd3At);
    std::map<std::string, std::string> files;
    Files(Tree(), "", files);

    const std::array<std::pair<const char*, std::function<std::unique_ptr<image::BlockSource>()>>,
                     4>
        sources = {{{"xiso", [&] { return std::make_unique<image::MemorySource>(plain); }},
                    {"full disc", [&] { return image::OpenContainer(disc); }},
                    {"cci", [&] { return Compressed(plain, true); }},
                    {"cso", [&] { return Compressed(plain, false); }}}};
    for (const auto& [name, open] : sources) {
        SCOPED_TRACE(name);
        Served served(open());
        std::vector<Seen> listed;
        Listed(served.Fs, kRoot, "", listed);
        EXPECT_EQ(listed, Walked(*served.Image));
        for (const Seen& seen : listed) {
            if (seen.Folder) continue;
            SCOPED_TRACE(seen.Path);
            EXPECT_EQ(ReadWhole(served.Fs, seen.Inode, 4096), files.at(seen.Path));
        }
        // A shown name is UTF-8; a to z match in either case, as the console looks names up.
        const std::optional<FsNode> cafe = Resolve(served.Fs, {"CAF\xC3\xA9.TXT"});
        ASSERT_TRUE(cafe);
        EXPECT_EQ(ReadWhole(served.Fs, cafe->Inode, 3), "666666");
    }
}

// A lookup reads the table of the folder it is in, once while that is browsed, and no other.
TEST(ImageFileSystem, ReadsOnlyTheTablesOnTheWay) {
    const std::vector<std::byte> bytes = pack::BuildImage(Tree());
    auto counting =
        std::make_unique<testing::CountingSource>(std::make_unique<image::MemorySource>(bytes));
    testing::CountingSource& reads = *counting;
    ImageFileSystem fs(*counting);
    const auto tableOf = [&](const char* folder) {
        return int64_t{testing::GetLe32(bytes, testing::FindEntry(bytes, folder) + 4)} *
               image::kSectorSize;
    };
    reads.reads.clear();
    const std::optional<FsNode> alpha = fs.LookUp(kRoot, "alpha");
    const std::optional<FsNode> bravo = fs.LookUp(alpha->Inode, "BRAVO");
    EXPECT_TRUE(fs.LookUp(bravo->Inode, "CHARLIE.TXT"));
    EXPECT_TRUE(fs.LookUp(bravo->Inode, "delta.txt"));
    EXPECT_EQ(fs.List(bravo->Inode)->Count(), 2u);
    EXPECT_EQ(reads.reads, (std::vector<int64_t>{tableOf("ALPHA"), tableOf("BRAVO")}));
}

// A folder listed or looked in has the tables of the folders it holds asked for ahead, once
// while it is browsed, in few calls and within a budget however many folders it holds.
TEST(ImageFileSystem, AsksAheadForTheTablesOfTheFoldersBrowsedNext) {
    const std::vector<std::byte> bytes = pack::BuildImage(Tree());
    auto counting =
        std::make_unique<testing::CountingSource>(std::make_unique<image::MemorySource>(bytes));
    testing::CountingSource& source = *counting;
    ImageFileSystem fs(*counting);
    const auto covered = [&](const char* folder) {
        const int64_t at = int64_t{testing::GetLe32(bytes, testing::FindEntry(bytes, folder) + 4)} *
                           image::kSectorSize;
        return std::any_of(source.fetches.begin(), source.fetches.end(), [&](const auto& f) {
            return f.first <= at && at + image::kSectorSize <= f.first + f.second;
        });
    };
    EXPECT_TRUE(source.fetches.empty());  // mounting asks for nothing ahead
    EXPECT_EQ(fs.List(kRoot)->Count(), 4u);
    EXPECT_TRUE(covered("ALPHA"));
    EXPECT_FALSE(covered("BRAVO"));
    const size_t afterRoot = source.fetches.size();
    fs.List(kRoot);
    EXPECT_EQ(source.fetches.size(), afterRoot);
    const std::optional<FsNode> alpha = fs.LookUp(kRoot, "ALPHA");
    fs.LookUp(alpha->Inode, "ECHO.BIN");
    EXPECT_TRUE(covered("BRAVO"));

    // 1,200 folders whose tables lie apart (a file between each two) would be 1,200 seeks.
    std::vector<TreeNode> folders;
    for (int i = 0; i < 1200; ++i)
        folders.push_back(
            TreeNode::Dir(fmt::format("F{:04}", i), {TreeNode::File("A.BIN", Pattern(100, i))}));
    const std::vector<std::byte> many = pack::BuildImage(TreeNode::Dir("", std::move(folders)));
    auto manyCounting =
        std::make_unique<testing::CountingSource>(std::make_unique<image::MemorySource>(many));
    ImageFileSystem manyFs(*manyCounting);
    manyFs.List(kRoot);
    int64_t fetched = 0;
    for (const auto& [at, size] : manyCounting->fetches) fetched += size;
    EXPECT_GT(fetched, 0);
    EXPECT_LE(fetched, int64_t{4} << 20);
    EXPECT_LT(manyCounting->fetches.size(), 100u);
}

TEST(ImageFileSystem, FindsNoEntryWhereNoneHasTheName) {
    Served served(pack::BuildImage(Tree()));
    const std::optional<FsNode> alpha = served.Fs.LookUp(kRoot, "ALPHA");
    ASSERT_TRUE(alpha);
    struct Case {
        uint64_t folder;
        const char* name;
    };
    const std::array<Case, 7> cases = {{
        {kRoot, "NOPE"},
        {kRoot, "ALPH"},
        {kRoot, "ALPHAS"},
        {kRoot, "CAF\xC3\x89.TXT"},   // É is not é: only a to z match in either case
        {kRoot, "\xE6\x97\xA5.TXT"},  // no Windows-1252 form
        {kRoot, "caf\xE9.txt"},       // not UTF-8
        {alpha->Inode, "TOP.TXT"},    // in another folder
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(served.Fs.LookUp(c.folder, c.name));
    }
    const std::optional<FsNode> top = served.Fs.LookUp(kRoot, "TOP.TXT");
    EXPECT_THROW(served.Fs.LookUp(top->Inode, "X"), Error);
    EXPECT_THROW(served.Fs.List(top->Inode), Error);
    EXPECT_THROW(served.Fs.Open(alpha->Inode), Error);
}

// A node's number is its entry's place, so it is the same however often the kernel forgets
// and finds it again; a forgotten node is held no more.
TEST(ImageFileSystem, NumbersStayTheEntrysAndForgottenNodesGo) {
    Served served(pack::BuildImage(Tree()));
    ImageFileSystem& fs = served.Fs;
    EXPECT_EQ(fs.Node(kRoot)->Inode, kRoot);
    EXPECT_TRUE(fs.Node(kRoot)->Folder);
    const std::optional<FsNode> first = fs.LookUp(kRoot, "TOP.TXT");
    ASSERT_TRUE(first);
    EXPECT_EQ(fs.LookUp(kRoot, "top.txt")->Inode, first->Inode);
    EXPECT_EQ(fs.NodesHeld(), 1u);
    fs.Forget(first->Inode, 1);
    EXPECT_TRUE(fs.Node(first->Inode));  // one reference is left
    fs.Forget(first->Inode, 1);
    EXPECT_FALSE(fs.Node(first->Inode));
    EXPECT_EQ(fs.NodesHeld(), 0u);
    EXPECT_EQ(fs.LookUp(kRoot, "TOP.TXT")->Inode, first->Inode);
    fs.Forget(kRoot, 5);
    EXPECT_TRUE(fs.Node(kRoot));
    // A listing hands its entries out as nodes too, each counting as a lookup.
    const std::shared_ptr<const FsListing> listing = fs.List(kRoot);
    for (size_t i = 0; i < listing->Count(); ++i) {
        SCOPED_TRACE(listing->Name(i));
        EXPECT_EQ(fs.Hold(*listing, i).Inode, listing->Node(i).Inode);
        EXPECT_EQ(fs.LookUp(kRoot, listing->Name(i))->Inode, listing->Node(i).Inode);
    }
    EXPECT_EQ(fs.NodesHeld(), listing->Count());
    fs.Forget(first->Inode, 2);
    EXPECT_TRUE(fs.Node(first->Inode));
    fs.Forget(first->Inode, 1);
    EXPECT_FALSE(fs.Node(first->Inode));
}

TEST(ImageFileSystem, ReadsAnyRangeOfAFile) {
    const std::string data = Pattern(3 * 2048 + 5, 3);
    const std::vector<std::byte> plain = pack::BuildImage(Tree());
    struct Case {
        int64_t offset;
        size_t size;
        size_t expected;
    };
    const int64_t size = static_cast<int64_t>(data.size());
    const std::array<Case, 6> cases = {{
        {0, data.size() + 100, data.size()},
        {1, 100, 100},
        {2040, 20, 20},  // across a sector (a compressed block)
        {size - 10, 100, 10},
        {size, 10, 0},
        {size + 4096, 10, 0},
    }};
    for (const bool cci : {false, true}) {
        SCOPED_TRACE(cci ? "cci" : "xiso");
        Served served(cci ? Compressed(plain, true) : std::make_unique<image::MemorySource>(plain));
        const uint64_t top = served.Fs.LookUp(kRoot, "TOP.TXT")->Inode;
        served.Fs.Open(top);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.offset);
            std::vector<std::byte> out(c.size);
            ASSERT_EQ(served.Fs.Read(top, c.offset, out), c.expected);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), c.expected),
                      data.substr(static_cast<size_t>(std::min(c.offset, size)), c.expected));
        }
    }
}

// A read of an image read as it lies can be handed on from the image file itself: the range
// given holds the bytes Read gives, wherever the partition lies in the file. A decoded image
// has no such range, and neither has a file cut short since it was opened, whose read must fail.
TEST(ImageFileSystem, HandsOnTheFilesRangeOnlyWhereItHoldsTheBytes) {
    const std::vector<std::byte> plain = pack::BuildImage(Tree());
    const std::string data = Pattern(3 * 2048 + 5, 3);
    testing::TempDir dir;
    testing::WriteBytes(dir / "game.iso", plain);
    testing::WriteFullDisc(dir / "disc.iso", plain, testing::kXgd3At);
    for (const char* name : {"game.iso", "disc.iso"}) {
        SCOPED_TRACE(name);
        Served served(image::OpenContainer(dir / name));
        ImageFileSystem& fs = served.Fs;
        const uint64_t top = fs.LookUp(kRoot, "TOP.TXT")->Inode;
        fs.Open(top);
        struct Case {
            int64_t offset;
            size_t size;
            size_t expected;
        };
        const int64_t size = static_cast<int64_t>(data.size());
        for (const Case& c : std::array<Case, 4>{{{0, 1 << 20, data.size()},
                                                  {2040, 20, 20},
                                                  {size - 10, 100, 10},
                                                  {size + 1, 10, 0}}}) {
            SCOPED_TRACE(c.offset);
            const std::optional<FsFileBytes> bytes = fs.FileBytes(top, c.offset, c.size);
            ASSERT_TRUE(bytes);
            ASSERT_EQ(bytes->Size, c.expected);
            std::string got(c.expected, '\0');
            ASSERT_EQ(::pread(bytes->Fd, got.data(), got.size(), bytes->Position),
                      static_cast<ssize_t>(c.expected));
            EXPECT_EQ(got, data.substr(static_cast<size_t>(std::min(c.offset, size)), c.expected));
        }
        EXPECT_THROW(fs.FileBytes(top, -1, 10), Error);
        // Cut short behind the open file's back: no range, and Read says what is missing.
        const int64_t base = name == std::string("disc.iso") ? testing::kXgd3At : 0;
        std::filesystem::resize_file(
            dir / name,
            static_cast<uintmax_t>(base + testing::damaged::DataOf(plain, "TOP.TXT") + 100));
        EXPECT_FALSE(fs.FileBytes(top, 0, 1 << 20));
        std::vector<std::byte> out(1 << 20);
        EXPECT_EQ(testing::ErrorOf([&] { fs.Read(top, 0, out); }),
                  "Cannot read TOP.TXT: the image holds only 100 of its 6149 bytes");
    }
    Served compressed(Compressed(plain, false));
    const uint64_t top = compressed.Fs.LookUp(kRoot, "TOP.TXT")->Inode;
    EXPECT_FALSE(compressed.Fs.FileBytes(top, 0, 100));
}

// A file the image holds only part of is refused when opened, so no read of it comes out short
// or padded with zeros; the files it does hold read as ever.
TEST(ImageFileSystem, AFileCutShortFailsToOpen) {
    std::vector<std::byte> bytes = pack::BuildImage(TreeNode::Dir(
        "", {TreeNode::File("ALPHA", Pattern(3000, 1)), TreeNode::File("BIG", Pattern(6000, 4))}));
    bytes.resize(testing::damaged::DataOf(bytes, "BIG") + 2500);
    Served served(bytes);
    const uint64_t big = served.Fs.LookUp(kRoot, "BIG")->Inode;
    EXPECT_EQ(testing::ErrorOf([&] { served.Fs.Open(big); }),
              "Cannot read BIG: the image holds only 2500 of its 6000 bytes");
    std::vector<std::byte> out(10);
    EXPECT_THROW(served.Fs.Read(big, 5000, out), DamagedImage);
    EXPECT_EQ(ReadWhole(served.Fs, served.Fs.LookUp(kRoot, "ALPHA")->Inode, 1000),
              Pattern(3000, 1));
}

// A damaged table fails each call that needs it, with the reader's message, and nothing else:
// the folders around it stay usable.
TEST(ImageFileSystem, ADamagedTableFailsOnlyTheCallsThatNeedIt) {
    namespace damaged = testing::damaged;
    struct Case {
        const char* name;    // of the damaged image
        const char* folder;  // whose table fails
        size_t rootEntries;
    };
    const std::array<Case, 4> cases = {{
        {"cycle of offsets", "DIR", 4},
        {"two names that differ only in case", "DIR", 4},
        {"name length running past the table", "DIR", 4},
        // The folder browsed first keeps the table both name; the other fails.
        {"folder table reached from two folders", "DIS", 5},
    }};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto c =
            std::find_if(damaged::Cases().begin(), damaged::Cases().end(),
                         [&](const damaged::Case& d) { return d.Name == std::string(k.name); });
        ASSERT_NE(c, damaged::Cases().end());
        std::vector<std::byte> bytes = pack::BuildImage(c->Tree());
        c->Patch(bytes);
        Served served(bytes);
        ImageFileSystem& fs = served.Fs;
        if (k.folder != std::string("DIR")) {
            EXPECT_EQ(fs.List(fs.LookUp(kRoot, "DIR")->Inode)->Count(), 3u);
        }
        const uint64_t failing = fs.LookUp(kRoot, k.folder)->Inode;
        for (int again = 0; again < 2; ++again) {
            EXPECT_NE(testing::ErrorOf([&] { fs.List(failing); }).find(c->Message),
                      std::string::npos);
            EXPECT_THROW(fs.LookUp(failing, "CAT"), DamagedImage);
        }
        EXPECT_EQ(fs.List(kRoot)->Count(), k.rootEntries);
        EXPECT_EQ(ReadWhole(fs, fs.LookUp(kRoot, "ALPHA")->Inode, 4096), damaged::Noise(3000, 1));
    }
}

TEST(ImageFileSystem, RefusesAnImageWhoseRootCannotBeRead) {
    std::vector<std::byte> bytes = pack::BuildImage(testing::damaged::GameTree());
    testing::PutLe32(bytes, testing::kRootSectorAt, 0x00FFFFFF);
    EXPECT_NE(testing::ErrorOf([&] {
                  Served served(bytes);
              }).find("the directory table of the root lies at sector 16777215"),
              std::string::npos);
}

// The descriptor's FILETIME (100 ns since 1601) on the Unix clock; 0, a writer's "no time", is
// the epoch.
TEST(ImageFileSystem, TimesComeFromTheVolumeDescriptor) {
    struct Case {
        uint64_t fileTime;
        int64_t seconds;
        int32_t nanoseconds;
    };
    const std::array<Case, 5> cases = {{
        {0, 0, 0},
        {116444736000000000, 0, 0},
        {116444736000000001, 0, 100},
        {127174862456789000, 1073012645, 678900000},  // 2004-01-02 03:04:05.6789
        {1, -11644473600, 100},                       // 1601, a moment after its start
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileTime);
        const FsTime t = UnixTimeOf(c.fileTime);
        EXPECT_EQ(t.Seconds, c.seconds);
        EXPECT_EQ(t.Nanoseconds, c.nanoseconds);
    }
    std::vector<std::byte> bytes = pack::BuildImage(Tree());
    const uint64_t stamp = 127174862456789000;
    testing::PutLe32(bytes, image::kDescriptorOffset + image::kDescriptorTime,
                     static_cast<uint32_t>(stamp));
    testing::PutLe32(bytes, image::kDescriptorOffset + image::kDescriptorTime + 4,
                     static_cast<uint32_t>(stamp >> 32));
    Served served(bytes);
    EXPECT_EQ(served.Fs.Time().Seconds, 1073012645);
    EXPECT_EQ(served.Fs.Time().Nanoseconds, 678900000);
}

}  // namespace
}  // namespace pelta::operations
