/*
 * Packs generated xISO images into CCI and CSO containers and checks them both through the
 * container reader and directly from their bytes. Most tests write one small image to a temporary
 * directory, convert it in each format and compare the result with the plain bytes or with another
 * conversion. Small slice limits force split sets, so that naming, cutting and reading across
 * slices are covered without large files. Further tests stop or break a write and expect no output
 * left behind, build a container straight from a file tree, and use a synthetic source for plain
 * offsets beyond 32 bits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "image/Container.h"
#include "image/DiskLayout.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "pack/ContainerWriter.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using pack::ContainerFormat;
using pack::TreeNode;

// An xISO from the project's image writer, with blocks that compress and blocks that do not.
fs::path WriteXiso(const testing::TempDir& dir) {
    // The tests that look for both stored and compressed blocks, or for more than one slice,
    // depend on this mix and on these sizes.
    const TreeNode tree = TreeNode::Dir(
        "",
        {TreeNode::File("noise.bin", testing::Pattern(300000, 5)),
         TreeNode::File("text.txt", std::string(200000, 'x') +
                                        testing::Pattern(9000, 6, testing::Alphabet::LowerCase)),
         TreeNode::Dir("media", {TreeNode::File("DEFAULT.XBE", testing::Xbe("Title"))})});
    const fs::path path = dir / "game.iso";
    // A failed expectation here does not end the calling test; the path is returned all the same.
    EXPECT_EQ(pack::WriteImageFile(tree, path), pack::WriteEnd::Completed);
    return path;
}

std::vector<std::byte> Bytes(const fs::path& path) {
    const std::string all = testing::ReadAll(path);
    const auto* p = reinterpret_cast<const std::byte*>(all.data());
    return std::vector<std::byte>(p, p + all.size());
}

std::vector<std::byte> ReadAll(image::BlockSource& source) {
    std::vector<std::byte> bytes(static_cast<size_t>(source.Size()));
    // Asks for the whole source in one call, so a read that stops short at a block or slice
    // boundary is reported here.
    EXPECT_EQ(source.ReadAt(0, bytes), bytes.size());
    return bytes;
}

// A limit of 0 sets no slice size: the round-trip test expects a single file under the plain name
// with it.
pack::ContainerOptions Options(ContainerFormat format, unsigned threads = 0, int64_t limit = 0) {
    pack::ContainerOptions options;
    options.Format = format;
    options.Threads = threads;
    options.SliceLimit = limit;
    return options;
}

struct Case {
    const char* name;
    ContainerFormat format;
    const char* out;
};
constexpr std::array<Case, 2> kFormats = {
    {{"cci", ContainerFormat::Cci, "game.cci"}, {"cso", ContainerFormat::Cso, "game.cso"}}};

TEST(ContainerWriter, XisoToContainerAndBackIsByteIdentical) {
    testing::TempDir dir;
    const fs::path xiso = WriteXiso(dir);
    const std::vector<std::byte> plain = Bytes(xiso);
    for (const Case& c : kFormats) {
        SCOPED_TRACE(c.name);
        auto in = image::FileSource::Open(xiso);
        // Starting at -1 lets a first report of 0 pass, while every later report has to be higher
        // than the one before.
        int64_t lastDone = -1;
        pack::ContainerOptions options = Options(c.format);
        options.Progress = [&](int64_t done, int64_t total) {
            EXPECT_GT(done, lastDone);
            EXPECT_EQ(total, static_cast<int64_t>(plain.size()));
            lastDone = done;
        };
        const pack::ContainerResult written = pack::WriteContainer(*in, dir / c.out, options);
        ASSERT_EQ(written.End, pack::WriteEnd::Completed);
        // An unsplit container keeps the name it was given, without a slice number.
        EXPECT_EQ(written.Slices, std::vector<fs::path>{dir / c.out});
        // The last report has to reach the full plain size, so progress ends at the whole.
        EXPECT_EQ(lastDone, static_cast<int64_t>(plain.size()));
        EXPECT_EQ(written.StoredBytes, static_cast<int64_t>(fs::file_size(dir / c.out)));
        EXPECT_LT(written.StoredBytes, written.PlainBytes);

        auto back = image::OpenContainer(dir / c.out);
        EXPECT_TRUE(ReadAll(*back) == plain);
    }
}

// The layout rules a console's loader relies on, read straight from the bytes.
TEST(ContainerWriter, BlocksFollowTheFormatsLayout) {
    testing::TempDir dir;
    const fs::path xiso = WriteXiso(dir);
    auto in = image::FileSource::Open(xiso);
    ASSERT_EQ(pack::WriteContainer(*in, dir / "g.cci", Options(ContainerFormat::Cci)).End,
              pack::WriteEnd::Completed);
    ASSERT_EQ(pack::WriteContainer(*in, dir / "g.cso", Options(ContainerFormat::Cso)).End,
              pack::WriteEnd::Completed);

    const std::vector<std::byte> cci = Bytes(dir / "g.cci");
    ASSERT_EQ(std::memcmp(cci.data(), "CCIM", 4), 0);
    const size_t index = testing::GetLe32(cci, 16);
    const size_t blocks = testing::GetLe32(cci, 8) / 2048;
    // The index comes last in the file and has one entry more than there are blocks. The extra one
    // marks where the last block ends.
    EXPECT_EQ(cci.size(), index + (blocks + 1) * 4);
    size_t compressed = 0, raw = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const uint32_t entry = testing::GetLe32(cci, index + i * 4);
        // The low 31 bits hold the offset divided by 4 and the top bit marks a compressed block.
        // An entry of 0x80000200 is thus a compressed block at 0x200 * 4 = 2048.
        const size_t at = static_cast<size_t>(entry & 0x7FFFFFFFu) << 2;
        // No size is stored: a block's length is the distance from its offset to that of the next
        // entry.
        const size_t stored =
            (static_cast<size_t>(testing::GetLe32(cci, index + i * 4 + 4) & 0x7FFFFFFFu) << 2) - at;
        if (entry & 0x80000000u) {
            ++compressed;
            EXPECT_EQ(stored % 4, 0u);
            EXPECT_LT(stored, 2048u);
            // A compressed block begins with a byte that counts the zeros at its end, which bring
            // its length to a multiple of 4 so that the next offset can be stored divided by 4.
            const size_t padding = std::to_integer<size_t>(cci[at]);
            for (size_t k = stored - padding; k < stored; ++k) EXPECT_EQ(cci[at + k], std::byte{});
        } else {
            ++raw;
            EXPECT_EQ(stored, 2048u);
        }
    }
    // Both kinds have to occur, or one of the branches above would have checked nothing.
    EXPECT_GT(compressed, 0u);
    EXPECT_GT(raw, 0u);

    const std::vector<std::byte> cso = Bytes(dir / "g.cso");
    ASSERT_EQ(std::memcmp(cso.data(), "CISO", 4), 0);
    // The value at offset 4 is 24, which is also where the index is read from below.
    EXPECT_EQ(testing::GetLe32(cso, 4), 24u);
    EXPECT_EQ(std::to_integer<int>(cso[20]), 2);
    EXPECT_EQ(std::to_integer<int>(cso[21]), 2);
    EXPECT_EQ(cso.size() % 0x400, 0u);
    const size_t csoBlocks = testing::GetLe32(cso, 8) / 2048;
    for (size_t i = 0; i < csoBlocks; ++i) {
        const uint32_t entry = testing::GetLe32(cso, 24 + i * 4);
        // Only compressed blocks carry the length that is checked here, so plain ones are passed
        // over.
        if ((entry & 0x80000000u) == 0) continue;
        const size_t at = static_cast<size_t>(entry & 0x7FFFFFFFu) << 2;
        // 28 + i * 4 is the entry after this one: for block 0 the entries are at 24 and 28.
        const size_t next = static_cast<size_t>(testing::GetLe32(cso, 28 + i * 4) & 0x7FFFFFFFu)
                            << 2;
        // A compressed block starts with the length of its data in four bytes. That prefix and the
        // data have to end at or before the next block; any gap between them is allowed.
        EXPECT_LE(4 + testing::GetLe32(cso, at), next - at);
    }
}

TEST(ContainerWriter, OutputIsTheSameWhateverTheThreads) {
    testing::TempDir dir;
    const fs::path xiso = WriteXiso(dir);
    for (const Case& c : kFormats) {
        SCOPED_TRACE(c.name);
        auto in = image::FileSource::Open(xiso);
        // Small slices, so the cut is compared too.
        const int64_t limit = c.format == ContainerFormat::Cci ? 150000 : 0x20000;
        std::vector<std::vector<std::byte>> outputs;
        for (const unsigned threads : {1u, 3u, 8u}) {
            // The thread count goes in front of the name, as in "3game.cci", so the runs do not
            // collide: a name already taken makes a write fail.
            const fs::path out = dir / (std::to_string(threads) + c.out);
            const pack::ContainerResult written =
                pack::WriteContainer(*in, out, Options(c.format, threads, limit));
            ASSERT_EQ(written.End, pack::WriteEnd::Completed);
            // With a single slice the comparison would say nothing about where the output is cut.
            ASSERT_GT(written.Slices.size(), 1u);
            std::vector<std::byte> all;
            for (const fs::path& slice : written.Slices) {
                const std::vector<std::byte> bytes = Bytes(slice);
                all.insert(all.end(), bytes.begin(), bytes.end());
            }
            // Slices are joined in the order the result lists them, so that order has to be the
            // same for each thread count too.
            outputs.push_back(std::move(all));
        }
        EXPECT_TRUE(outputs[0] == outputs[1]);
        EXPECT_TRUE(outputs[0] == outputs[2]);
    }
}

TEST(ContainerWriter, SplitSetsAreNamedAndReadWhole) {
    testing::TempDir dir;
    const fs::path xiso = WriteXiso(dir);
    const std::vector<std::byte> plain = Bytes(xiso);
    auto in = image::FileSource::Open(xiso);

    const pack::ContainerResult cci =
        pack::WriteContainer(*in, dir / "g.cci", Options(ContainerFormat::Cci, 0, 150000));
    ASSERT_GE(cci.Slices.size(), 2u);
    // Slices are numbered from 1 in front of the extension, and no file is left under the plain
    // name.
    EXPECT_EQ(cci.Slices[0], dir / "g.1.cci");
    EXPECT_EQ(cci.Slices[1], dir / "g.2.cci");
    EXPECT_FALSE(fs::exists(dir / "g.cci"));
    // Each slice is an image of its own: one after another they are the whole.
    std::vector<std::byte> joined;
    for (const fs::path& slice : cci.Slices) {
        // Each CCI slice is opened from memory on its own, so it has to carry its own header and
        // index; the plain bytes it yields are its share of the image.
        auto part =
            image::OpenContainer(std::make_unique<image::MemorySource>(Bytes(slice)), slice);
        const std::vector<std::byte> bytes = ReadAll(*part);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(joined == plain);

    const pack::ContainerResult cso =
        pack::WriteContainer(*in, dir / "g.cso", Options(ContainerFormat::Cso, 0, 0x20000));
    ASSERT_GE(cso.Slices.size(), 2u);
    // Every CSO slice except the last is filled to the limit of 0x20000 bytes, even where that
    // cuts through a block. The last one holds the rest and may be shorter.
    for (size_t i = 0; i + 1 < cso.Slices.size(); ++i)
        EXPECT_EQ(fs::file_size(cso.Slices[i]), 0x20000u);
    // Opening the last slice is enough: the reader finds the others, lists them in order and reads
    // across them as one image.
    auto back = image::OpenContainer(cso.Slices.back());
    EXPECT_EQ(back->Container()->Slices, cso.Slices);
    EXPECT_TRUE(ReadAll(*back) == plain);
}

TEST(ContainerWriter, StoppedRefusedOrFailedWritesLeaveNoFile) {
    testing::TempDir dir;
    const fs::path xiso = WriteXiso(dir);
    // A folder apart from the source image, so that "empty" means no output of the write is left,
    // partial or temporary.
    fs::create_directories(dir / "out");
    auto in = image::FileSource::Open(xiso);
    for (const Case& c : kFormats) {
        SCOPED_TRACE(c.name);
        pack::ContainerOptions options = Options(c.format, 2, 0);
        // Stop is true from the first time it is asked, so the write ends as Stopped, which is a
        // result and not an exception.
        options.Stop = [] { return true; };
        EXPECT_EQ(pack::WriteContainer(*in, dir / "out" / c.out, options).End,
                  pack::WriteEnd::Stopped);
        EXPECT_TRUE(fs::is_empty(dir / "out"));

        // An image that ends early: the write fails and leaves nothing.
        std::vector<std::byte> head = Bytes(xiso);
        // The image is cut to 200 sectors, 409600 bytes, and the wrapper below claims twice that.
        // Reads in the second half therefore come up short after the write has begun.
        head.resize(200 * 2048);
        image::MemorySource cut(std::move(head));
        struct Lying : image::BlockSource {
            image::MemorySource& Inner;
            // Holds a reference only, so the wrapped source has to outlive this one.
            explicit Lying(image::MemorySource& inner) : Inner(inner) {}
            int64_t Size() const override { return Inner.Size() * 2; }
            size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
                return Inner.ReadAt(pos, out);
            }
        } lying(cut);
        EXPECT_THROW(pack::WriteContainer(lying, dir / "out" / c.out, Options(c.format)), Error);
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
    // A slice name taken already refuses the write before anything is made.
    testing::WriteBytes(dir / "out" / "taken.2.cci", {std::byte{1}});
    // This write has no slice limit, yet a file with the name of its second slice is enough to
    // refuse it.
    EXPECT_THROW(
        pack::WriteContainer(*in, dir / "out" / "taken.cci", Options(ContainerFormat::Cci)), Error);
    // The one entry left is the file planted above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    pack::ContainerOptions level = Options(ContainerFormat::Cci);
    level.Level = 13;
    // A level of 13 is refused with an error, not lowered to one that would be accepted.
    EXPECT_THROW(pack::WriteContainer(*in, dir / "out" / "level.cci", level), Error);
}

// A tree written straight into a container is the container of the tree's xISO, byte for byte,
// slices and all; stopped, it leaves nothing.
TEST(ContainerWriter, ATreeStreamsIntoTheContainerOfItsImage) {
    testing::TempDir dir;
    // Besides noise and a long compressible file, the tree has a nested folder and an empty file,
    // which takes part in the layout without any data.
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("noise.bin", testing::Pattern(300000, 5)),
             TreeNode::File("big.txt", std::string(1200000, 'y')),
             TreeNode::Dir("media", {TreeNode::File("DEFAULT.XBE", testing::Xbe("Title")),
                                     TreeNode::File("empty", "")})});
    ASSERT_EQ(pack::WriteImageFile(tree, dir / "game.iso"), pack::WriteEnd::Completed);
    auto xiso = image::FileSource::Open(dir / "game.iso");
    for (const Case& c : kFormats) {
        SCOPED_TRACE(c.name);
        const int64_t limit = c.format == ContainerFormat::Cci ? 150000 : 0x20000;
        // The reference goes the long way, from the finished xISO, and uses 2 threads where the
        // tree's own write uses 3; the output must not depend on that.
        const pack::ContainerResult want = pack::WriteContainer(
            *xiso, dir / ("want-" + std::string(c.out)), Options(c.format, 2, limit));
        int64_t lastDone = 0;
        pack::ContainerOptions options = Options(c.format, 3, limit);
        options.Progress = [&](int64_t done, int64_t) { lastDone = done; };
        const pack::ContainerResult got =
            pack::WriteTreeContainer(tree, dir / ("got-" + std::string(c.out)), {}, options);
        ASSERT_EQ(got.End, pack::WriteEnd::Completed);
        ASSERT_GT(want.Slices.size(), 1u);
        ASSERT_EQ(got.Slices.size(), want.Slices.size());
        for (size_t i = 0; i < got.Slices.size(); ++i)
            EXPECT_TRUE(Bytes(got.Slices[i]) == Bytes(want.Slices[i])) << i;
        EXPECT_EQ(got.StoredBytes, want.StoredBytes);
        // Progress for a tree counts the plain bytes of the image it stands for, though no such
        // image is written to disk on the way.
        EXPECT_EQ(lastDone, xiso->Size());

        fs::create_directories(dir / "stopped");
        pack::WriterOptions writer;
        // There are two ways to stop, one in the writer's options and one in the container's. Here
        // only the writer's is set; below only the container's is, so each has to work alone and
        // leave nothing.
        writer.Stop = [&] { return true; };
        EXPECT_EQ(pack::WriteTreeContainer(tree, dir / "stopped" / c.out, writer, options).End,
                  pack::WriteEnd::Stopped);
        options.Stop = [] { return true; };
        EXPECT_EQ(pack::WriteTreeContainer(tree, dir / "stopped" / c.out, {}, options).End,
                  pack::WriteEnd::Stopped);
        EXPECT_TRUE(fs::is_empty(dir / "stopped"));
    }
}

// More than 4 GiB of plain bytes: an xISO header and zeros, which compress to next to nothing.
class ZeroImage : public image::BlockSource {
public:
    explicit ZeroImage(int64_t size, std::vector<std::byte> head)
        : m_size(size), m_head(std::move(head)) {}
    int64_t Size() const override { return m_size; }
    // Needs a position below the size and a buffer that is not empty. The range is zeroed first
    // and the header laid over it where they overlap, so nothing of this size is ever held in
    // memory.
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        const size_t n = static_cast<size_t>(std::min<int64_t>(out.size(), m_size - pos));
        std::memset(out.data(), 0, n);
        for (size_t i = 0;
             i < n && pos + static_cast<int64_t>(i) < static_cast<int64_t>(m_head.size()); ++i)
            out[i] = m_head[static_cast<size_t>(pos) + i];
        // Marks the end so that the last sector is not all zeros. The mark goes on the last byte
        // of the read, which is the image's last byte when reads end on sector boundaries; a read
        // that ended inside the last sector would get it at its own end.
        if (pos + static_cast<int64_t>(n) > m_size - 2048) out[n - 1] = std::byte{0x5A};
        return n;
    }

private:
    int64_t m_size;
    std::vector<std::byte> m_head;
};

TEST(ContainerWriter, ImagesPastFourGibibytesKeepTheirOffsets) {
    testing::TempDir dir;
    const std::vector<std::byte> head =
        pack::BuildImage(TreeNode::Dir("", {TreeNode::File("a", "b")}));
    // The size is 4 GiB plus 4001 sectors; kept in 32 bits it would shrink to the 8194048 bytes of
    // those sectors.
    const int64_t size = (int64_t{4} << 30) + 2048 * 4001;
    ZeroImage zeros(size, head);
    for (const Case& c : kFormats) {
        SCOPED_TRACE(c.name);
        pack::ContainerOptions options = Options(c.format);
        options.Level = pack::kFastLevel;
        const pack::ContainerResult written = pack::WriteContainer(zeros, dir / c.out, options);
        ASSERT_EQ(written.End, pack::WriteEnd::Completed);
        // The index alone takes about 8 MiB: 2101153 blocks at four bytes each, plus the final
        // entry. The bound of 64 MiB leaves room for that and for the tiny compressed blocks.
        EXPECT_LT(written.StoredBytes, int64_t{64} << 20);
        auto back = image::OpenContainer(dir / c.out);
        ASSERT_EQ(back->Size(), size);
        std::vector<std::byte> got(head.size()), want(head.size());
        EXPECT_EQ(back->ReadAt(0, got), got.size());
        EXPECT_TRUE(got == head);
        // At exactly 4 GiB an offset cut to 32 bits would become 0 and return the header instead
        // of zeros. The second position makes the read end on the image's last byte, where the
        // mark has to appear.
        for (const int64_t at : {int64_t{4} << 30, size - static_cast<int64_t>(got.size())}) {
            back->ReadAt(at, got);
            zeros.ReadAt(at, want);
            EXPECT_TRUE(got == want) << at;
        }
    }
}

}  // namespace
}  // namespace pelta
