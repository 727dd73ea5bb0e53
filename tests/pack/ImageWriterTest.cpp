/*
 * Packs small trees, in memory with pack::BuildImage or from a host folder with
 * pack::WriteImageFile, and checks the images that result. Most tests send the image through
 * Unpack, which checks the volume descriptor, walks the directory tables and returns a map from
 * path to what was found there. The layout tests instead read table fields straight from the
 * bytes, so that alignment and padding the reader would not report are seen too. The refusal tests
 * expect an exception from the writer, and for names also from the reader.
 */
#include "pack/ImageWriter.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "PackFixtures.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "image/DiskLayout.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::image {
namespace {

// What the walk gave for one path. A folder keeps Size 0 and Data empty, just as an empty file
// does, so Folder and Attributes are what tell the two apart.
struct Seen {
    int64_t Size = 0;
    bool Folder = false;
    int Attributes = 0;
    std::string Data;
};

// Walks an image back into path -> what the entry says (and a file's bytes).
std::map<std::string, Seen> Unpack(BlockSource& source) {
    // The expectations in this function record a failure and go on, because ASSERT macros need a
    // function that returns void.
    const VolumeInfo volume = CheckVolume(source);
    EXPECT_TRUE(volume.SizeOk && volume.HeaderOk && volume.TailOk);
    // A local struct cannot capture the function's variables, so the source is handed in as a
    // reference and the result is read from the member after the walk.
    struct Collect : WalkActions {
        explicit Collect(BlockSource& s) : source(s) {}
        void Folder(const WalkStep& s) override {
            seen[JoinNames(s.Path, NameText::Raw)] = {0, true, s.Entry().Attributes, {}};
        }
        void File(const WalkStep& s) override {
            const DirEntry& e = s.Entry();
            std::string data(static_cast<size_t>(e.FileSize), '\0');
            // StartSector counts from the start of the image, so the product is a byte offset into
            // the source. A file of size 0 gives an empty span.
            source.ReadAt(e.StartSector * kSectorSize, std::as_writable_bytes(std::span(data)));
            seen[JoinNames(s.Path, NameText::Raw)] = {e.FileSize, false, e.Attributes, data};
        }
        BlockSource& source;
        std::map<std::string, Seen> seen;
    } collect(source);
    EXPECT_EQ(Walk(source, collect), WalkEnd::Completed);
    return collect.seen;
}

TEST(ImageWriter, RoundTripKeepsPathsSizesAndBytes) {
    // Each entry has 14 bytes of header and a name of 25 to 27 bytes, padded to 40 or 44. The 150
    // entries need about 6200 bytes, so the table of MANY spans several sectors.
    std::vector<pack::TreeNode> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(pack::TreeNode::File("file-with-a-longer-name-" + std::to_string(i),
                                            std::to_string(i)));
    pack::TreeNode hidden = pack::TreeNode::File("Hidden.bin", "h");
    // Differs from the archive attribute that File gives by default, so the check below shows that
    // the writer carries the node's own value over.
    hidden.Attributes = image::kNormalAttribute;
    const pack::TreeNode tree = pack::TreeNode::Dir(
        "",
        {pack::TreeNode::File("default.xbe", std::string(5000, 'x')),
         pack::TreeNode::File("EMPTY", ""), pack::TreeNode::File("SECTOR", std::string(2048, 's')),
         pack::TreeNode::Dir("MANY", std::move(many)),
         pack::TreeNode::Dir("Nested", {pack::TreeNode::Dir("EmptyDir"), std::move(hidden)})});
    MemorySource source(pack::BuildImage(tree));
    const auto seen = Unpack(source);

    // The three files and MANY make 4, its content 150, and Nested with its two children 3. The
    // root itself is not reported by the walk.
    ASSERT_EQ(seen.size(), 4u + 150u + 3u);
    EXPECT_EQ(seen.at("default.xbe").Data, std::string(5000, 'x'));
    EXPECT_EQ(seen.at("EMPTY").Size, 0);
    EXPECT_EQ(seen.at("SECTOR").Data, std::string(2048, 's'));
    EXPECT_EQ(seen.at("MANY/file-with-a-longer-name-149").Data, "149");
    EXPECT_EQ(seen.at("Nested/Hidden.bin").Attributes, image::kNormalAttribute);
    EXPECT_EQ(seen.at("Nested/EmptyDir").Attributes, image::kFolderAttribute);
    EXPECT_EQ(seen.at("SECTOR").Attributes, image::kArchiveAttribute);
}

TEST(ImageWriter, EntriesAreAlignedAndNeverCrossASector) {
    std::vector<pack::TreeNode> files;
    // Names run from 21 to 59 bytes, so entries meet the sector ends at many different offsets.
    // The number at the end keeps the names distinct, since the rest of each is letters only.
    for (int i = 0; i < 120; ++i)
        files.push_back(
            pack::TreeNode::File(std::string(20 + i % 37, 'a' + i % 26) + std::to_string(i), ""));
    const auto bytes = pack::BuildImage(pack::TreeNode::Dir("", files));
    const uint32_t rootSize = testing::GetLe32(bytes, testing::kRootSizeAt);
    // With a table of one sector there would be no boundary to cross and the loop below would
    // prove nothing.
    EXPECT_GT(rootSize, 2048u);
    EXPECT_EQ(rootSize % 2048, 0u);
    for (const pack::TreeNode& f : files) {
        const size_t at = testing::FindEntry(bytes, f.Name);
        EXPECT_EQ(at % 4, 0u);
        // Tables start on a sector, so the offset in the image modulo 2048 is also the offset in
        // the table's sector. An entry at 2000 with a 59-byte name would end at 2073 and has to
        // start in the next sector instead.
        EXPECT_LE(at % 2048 + kEntryHeaderSize + f.Name.size(), 2048u) << f.Name;
    }
}

TEST(ImageWriter, EmptyFolderIsOneSectorOfPadding) {
    const auto bytes = pack::BuildImage(pack::TreeNode::Dir("", {pack::TreeNode::Dir("E")}));
    const size_t entry = testing::FindEntry(bytes, "E");
    // In an entry, the size is the 32-bit value at byte 8 and the first sector the one at byte 4.
    EXPECT_EQ(testing::GetLe32(bytes, entry + 8), 2048u);
    const size_t table = size_t{testing::GetLe32(bytes, entry + 4)} * 2048;
    // ASSERT ends the test at the first wrong byte instead of reporting up to 2048 of them.
    for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(bytes[table + i], std::byte{0xFF}) << i;
}

TEST(ImageWriter, RefusesTreesNoImageCanHold) {
    // The name length is stored in one byte, so 256 does not fit. An empty name is refused as
    // well, and names that are equal once upper-cased have no order in the search tree.
    const std::array<pack::TreeNode, 3> bad = {
        pack::TreeNode::Dir("", {pack::TreeNode::File(std::string(256, 'n'), "")}),
        pack::TreeNode::Dir("", {pack::TreeNode::File("", "")}),
        pack::TreeNode::Dir("",
                            {pack::TreeNode::File("same", ""), pack::TreeNode::File("SAME", "")}),
    };
    for (const pack::TreeNode& tree : bad) EXPECT_THROW(pack::BuildImage(tree), Error);
}

// One rule on both sides: a name the reader would call damage is never written, with the
// reader's own words for it, and the image a test writes with it anyway is refused on reading.
TEST(ImageWriter, RefusesTheNamesTheReaderCallsDamage) {
    // The length 3 is needed for the last name: without it the constructor would stop at the zero
    // byte and give just "a".
    for (const std::string& name : {std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("a\\b"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(base::PrintableCp1252(name));
        const pack::TreeNode tree = pack::TreeNode::Dir("", {pack::TreeNode::File(name, "x")});
        const std::string error = testing::ErrorOf([&] { pack::BuildImage(tree); });
        // A message stops at a zero byte, the name's own included.
        if (name.find('\0') == std::string::npos)
            EXPECT_EQ(error, "Cannot pack \"" + name + "\": the name " +
                                 std::string(FindNameFault(name)->Why));
        else
            EXPECT_EQ(error, "Cannot pack \"a");
        // AnyNames lets the writer accept the name, so the reader is tested on an otherwise
        // ordinary image.
        MemorySource hostile(pack::BuildImage(tree, testing::AnyNames()));
        EXPECT_THROW(Unpack(hostile), DamagedImage);
    }
}

TEST(ImageWriter, PacksAHostFolderToAFile) {
    testing::TempDir dir;
    const auto in = dir / "in";
    std::filesystem::create_directories(in / "sub" / "empty");
    // Each temporary stream closes at the end of its statement, so the bytes are in the file
    // before TreeFromFolder measures it.
    std::ofstream(in / "top.txt") << "top";
    std::ofstream(in / "sub" / "b.dat") << std::string(3000, 'b');
    std::ofstream(in / "sub" / "zero");
    pack::WriteImageFile(pack::TreeFromFolder(in), dir / "out.iso");

    auto source = FileSource::Open(dir / "out.iso");
    EXPECT_EQ(source->Size() % 2048, 0);
    const auto seen = Unpack(*source);
    // Two files in sub, top.txt, and the folders sub and sub/empty; the packed folder itself is
    // the root and has no entry.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.at("top.txt").Data, "top");
    EXPECT_EQ(seen.at("sub/b.dat").Data, std::string(3000, 'b'));
    EXPECT_EQ(seen.at("sub/zero").Size, 0);
    EXPECT_TRUE(seen.at("sub/empty").Folder);
}

// A large sparse host file keeps its holes in the image; a file with none is copied whole.
TEST(ImageWriter, HolesOfALargeHostFileStayHoles) {
    testing::TempDir dir;
    const std::string head = testing::Pattern(64 << 10, 1), tail = testing::Pattern(64 << 10, 2);
    const int64_t size = int64_t{24} << 20;
    testing::PutFile(dir / "in" / "sparse.bin", head);
    {
        // Opening for both reading and writing keeps the content; output mode alone would truncate
        // the file and lose the head.
        std::ofstream f(dir / "in" / "sparse.bin", std::ios::in | std::ios::out | std::ios::binary);
        // Writing after a seek past the end leaves a gap of nearly 24 MiB that reads as zeros and
        // that the file system may leave unallocated.
        f.seekp(size - static_cast<int64_t>(tail.size()));
        f << tail;
    }
    struct stat host {};
    ASSERT_EQ(::stat((dir / "in" / "sparse.bin").c_str(), &host), 0);
    // st_blocks counts units of 512 bytes, so this compares the allocated space with the length.
    if (host.st_blocks * 512 >= size) GTEST_SKIP() << "the file system keeps no holes";
    testing::PutFile(dir / "in" / "whole.bin", testing::Pattern(3 << 20, 3));
    pack::WriteImageFile(pack::TreeFromFolder(dir / "in"), dir / "out.iso");

    struct stat image {};
    ASSERT_EQ(::stat((dir / "out.iso").c_str(), &image), 0);
    // The real data is 3 MiB and 128 KiB, so 8 MiB leaves ample room for tables and block
    // rounding, yet is far below the 24 MiB that a filled hole would take.
    EXPECT_LT(image.st_blocks * 512, int64_t{8} << 20);
    auto source = FileSource::Open(dir / "out.iso");
    const auto seen = Unpack(*source);
    const std::string& sparse = seen.at("sparse.bin").Data;
    ASSERT_EQ(static_cast<int64_t>(sparse.size()), size);
    EXPECT_EQ(sparse.substr(0, head.size()), head);
    EXPECT_EQ(sparse.substr(sparse.size() - tail.size()), tail);
    // The first non-zero byte after the head has to be the first byte of the tail, so everything
    // between them reads as zeros.
    EXPECT_EQ(sparse.find_first_not_of('\0', head.size()), sparse.size() - tail.size());
    EXPECT_EQ(seen.at("whole.bin").Data, testing::Pattern(3 << 20, 3));
}

}  // namespace
}  // namespace pelta::image
