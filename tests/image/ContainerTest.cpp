/*
 * Checks that CCI, CSO and ZSO images read back as the plain bytes they were made from, whole or
 * split into numbered files, and that damaged ones are refused with a message naming the file and
 * the place. A plain image goes through a support writer, which can store chosen blocks raw or
 * tamper with them, and the result is opened with image::OpenContainer or image::OpenImage and
 * compared. Damage may show at opening or only at a read, so the damage tests do both under one
 * catch. The last test passes 4 GiB with sparse files and works out the wanted bytes block by
 * block.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "image/Container.h"
#include "image/MemorySource.h"
#include "image/Partition.h"
#include "image/Volume.h"
#include "pack/ImageWriter.h"
#include "support/ContainerBytes.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using pack::TreeNode;
using testing::CsoKind;
using testing::CsoPlan;

// An image with blocks that compress well, blocks that do not (stored as they are) and zeros.
std::vector<std::byte> PlainImage() {
    // Built on the first call and kept. Callers get a copy, so a test that cuts or patches its
    // image leaves the others' bytes alone.
    static const std::vector<std::byte> image = pack::BuildImage(TreeNode::Dir(
        "",
        {TreeNode::File("noise.bin", testing::Pattern(70000, 3)),
         TreeNode::File("text.txt", std::string(50000, 'a') +
                                        testing::Pattern(3000, 4, testing::Alphabet::LowerCase)),
         TreeNode::Dir("sub", {TreeNode::File("DEFAULT.XBE", testing::Xbe("Game"))})}));
    return image;
}

// The index holds byte offsets divided by 2^shift: with the default of 2, an entry of 0x100 stands
// for byte 0x400. An empty raw or change leaves those choices to the writer.
CsoPlan Plan(CsoKind kind, int shift = 2, uint32_t blockSize = 2048, bool roundDownEnd = false,
             testing::RawWhen raw = {}, testing::Tamper change = {}) {
    CsoPlan plan;
    plan.Kind = kind;
    plan.Shift = shift;
    plan.BlockSize = blockSize;
    plan.RoundDownEnd = roundDownEnd;
    plan.Raw = std::move(raw);
    plan.Change = std::move(change);
    return plan;
}

// The limit of 0xFF000000 bytes is far above what the small test images need, so the whole
// container is in slice 0, the one returned.
std::vector<std::byte> MakeCci(const std::vector<std::byte>& plain,
                               const testing::RawWhen& raw = {},
                               const testing::Tamper& change = {}) {
    testing::MemorySlices out;
    testing::WriteCci(static_cast<int64_t>(plain.size()), testing::FromBytes(plain), out.Sink(),
                      0xFF000000, raw, change);
    return out.Slices.at(0);
}

// The reader callback must cut the plain bytes into blocks of the plan's own size, or the writer
// would be handed the wrong bytes for a block number.
std::vector<std::byte> MakeCso(const std::vector<std::byte>& plain, const CsoPlan& plan) {
    testing::MemorySlices out;
    testing::WriteCso(static_cast<int64_t>(plain.size()), testing::FromBytes(plain, plan.BlockSize),
                      out.Sink(), plan);
    return out.Slices.at(0);
}

// The name stays game.cci for CSO and ZSO bytes too. The format cases still expect "cso" and
// "zso", so the format has to come from the bytes, and the damage cases look for this name in the
// message.
std::unique_ptr<image::BlockSource> Open(std::vector<std::byte> bytes) {
    return image::OpenContainer(std::make_unique<image::MemorySource>(std::move(bytes)),
                                "game.cci");
}

std::vector<std::byte> ReadAll(image::BlockSource& source) {
    std::vector<std::byte> bytes(static_cast<size_t>(source.Size()));
    EXPECT_EQ(source.ReadAt(0, bytes), bytes.size());
    return bytes;
}

// Reads at places that start and end inside blocks and cross them, as the walk does.
void ExpectPiecesMatch(image::BlockSource& source, const std::vector<std::byte>& plain) {
    // With blocks of 2048: 1 to 10 lies inside block 0, 2040 to 2059 crosses into block 1, 65543
    // to 70542 touches blocks 32 to 34, then comes the tail, and last a jump back to the final
    // byte of block 1. The plain image must be at least 70543 bytes long for the third piece.
    const std::array<std::pair<size_t, size_t>, 5> pieces = {
        {{1, 10}, {2040, 20}, {65536 + 7, 5000}, {plain.size() - 3000, 3000}, {4095, 1}}};
    for (const auto& [at, size] : pieces) {
        std::vector<std::byte> got(size);
        ASSERT_EQ(source.ReadAt(static_cast<int64_t>(at), got), size);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + static_cast<ptrdiff_t>(at)))
            << "at " << at;
    }
}

// A bad index may be refused by Open and a bad block only when it is decoded, so both steps are
// inside the try. Exceptions of other types pass through and fail the test. The text for no damage
// lacks the expected prefix, so an image that reads without complaint fails as well.
std::string DamageOf(std::vector<std::byte> bytes) {
    try {
        auto source = Open(std::move(bytes));
        std::vector<std::byte> all(static_cast<size_t>(source->Size()));
        source->ReadAt(0, all);
    } catch (const DamagedImage& e) {
        return e.what();
    }
    return "(no damage)";
}

TEST(Containers, ReadWhatAnIndependentWriterWroteExactly) {
    const std::vector<std::byte> plain = PlainImage();
    // Picks blocks 1, 4, 7 and so on, so raw and compressed blocks sit next to each other and a
    // single read can cross from one kind to the other.
    auto everyThird = [](int64_t i) { return i % 3 == 1; };
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        const char* format;
        int version;
    };
    const std::array<Case, 9> cases = {{
        {"cci", MakeCci(plain), "cci", 1},
        {"cci, every third block stored raw", MakeCci(plain, everyThird), "cci", 1},
        {"cso v1 deflate, shift 0", MakeCso(plain, Plan(CsoKind::Deflate, 0)), "cso", 1},
        {"cso v1 deflate, shift 2, some raw",
         MakeCso(plain, Plan(CsoKind::Deflate, 2, 2048, false, everyThird)), "cso", 1},
        {"cso v1 blocks of 4096, a short last block",
         MakeCso(std::vector<std::byte>(plain.begin(), plain.end() - 1000),
                 Plan(CsoKind::Deflate, 0, 4096)),
         "cso", 1},
        {"cso v2", MakeCso(plain, Plan(CsoKind::Lz4Console)), "cso", 2},
        {"cso v2, end entry rounded down", MakeCso(plain, Plan(CsoKind::Lz4Console, 2, 2048, true)),
         "cso", 2},
        {"zso, shift 0", MakeCso(plain, Plan(CsoKind::Zso, 0)), "zso", 1},
        {"zso, shift 3 (padded blocks)",
         MakeCso(plain, Plan(CsoKind::Zso, 3, 2048, false, everyThird)), "zso", 1},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected bytes are chosen by the case's name: a case made from the shortened image
        // must keep "short last" in its name, or it is compared with the full one.
        const bool shortened = std::string(c.name).find("short last") != std::string::npos;
        const std::vector<std::byte> expected =
            shortened ? std::vector<std::byte>(plain.begin(), plain.end() - 1000) : plain;
        const int64_t stored = static_cast<int64_t>(c.bytes.size());
        auto source = Open(c.bytes);
        ASSERT_EQ(source->Size(), static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(ReadAll(*source) == expected);
        ExpectPiecesMatch(*source, expected);
        const image::ContainerInfo* info = source->Container();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Format, c.format);
        EXPECT_EQ(info->Version, c.version);
        EXPECT_EQ(info->StoredBytes, stored);
        EXPECT_LT(info->Ratio(), 1.0);
        // Nothing to copy in the kernel from, and nothing to tell of what is in memory.
        EXPECT_EQ(source->Fd(), -1);
        EXPECT_FALSE(source->InMemory(0, 2048).has_value());
    }
}

TEST(Containers, OpenImageFindsTheGamePartitionInsideAFile) {
    testing::TempDir dir;
    const std::vector<std::byte> plain = PlainImage();
    testing::WriteBytes(dir / "game.cso", MakeCso(plain, Plan(CsoKind::Lz4Console)));
    auto source = image::OpenImage(dir / "game.cso");
    const image::VolumeInfo volume = image::CheckVolume(*source);
    EXPECT_TRUE(volume.HeaderOk && volume.TailOk && volume.SizeOk);
    // The size seen through the container is that of the plain image, not the length of game.cso
    // on disk.
    EXPECT_EQ(source->FileSize(), static_cast<int64_t>(plain.size()));
    ASSERT_NE(source->Container(), nullptr);
    EXPECT_EQ(source->Container()->Slices, std::vector<fs::path>{dir / "game.cso"});
}

// LZ4 data of other plain bytes than the block's own.
testing::Tamper Lz4Of(int64_t block, size_t size) {
    // The captures are by value because the returned function outlives this call. The replacement
    // is a well-formed LZ4 block, so what is wrong with it is its decoded length: a size of 1000
    // gives 1000 bytes where the block needs 2048.
    return [block, size](int64_t i, std::vector<std::byte> packed) {
        if (i != block) return packed;
        const std::string other = std::string(size, 'q');
        return testing::detail::Lz4(std::as_bytes(std::span(other)));
    };
}
// The same swap for CSO version 1, whose blocks are packed with deflate.
testing::Tamper DeflateOf(int64_t block, size_t size) {
    return [block, size](int64_t i, std::vector<std::byte> packed) {
        if (i != block) return packed;
        const std::string other = std::string(size, 'q');
        return testing::detail::Deflate(std::as_bytes(std::span(other)));
    };
}

TEST(Containers, DamageIsReportedWithTheFileAndTheBlock) {
    const std::vector<std::byte> plain = PlainImage();
    // Blocks are numbered from 0, so this count is also the number of the extra index entry that
    // marks where the last block ends.
    const int64_t blocks = static_cast<int64_t>(plain.size()) / 2048;
    const std::vector<std::byte> cci = MakeCci(plain);
    // The CCI header keeps the place of its index at byte 16. The low 32 bits are enough for an
    // image this small.
    const size_t cciIndex = static_cast<size_t>(testing::GetLe32(cci, 16));
    const std::vector<std::byte> cso = MakeCso(plain, Plan(CsoKind::Lz4Console));
    // Takes its bytes by value, so each case damages its own copy and cci and cso stay whole for
    // the next one.
    auto patched = [](std::vector<std::byte> bytes, auto&& change) {
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        const char* says;
    };
    // Index entries are 4 bytes each, from cciIndex in a CCI and from byte 24 in a CSO. So
    // cciIndex + 20 is the entry of block 5, and keeping 24 + 40 bytes leaves entries 0 to 9,
    // which makes block 10 the first without one. Where two entries are out of order, the message
    // names the later block.
    const std::vector<Case> cases = {
        {"cci index cut short", std::vector<std::byte>(cci.begin(), cci.end() - 8),
         "the entry of block"},
        {"cci offsets out of order",
         patched(cci,
                 [&](auto& b) {
                     // Swaps the entries of blocks 2 and 3. The old value of entry 3 is saved
                     // first, since the next line overwrites it.
                     const uint32_t third = testing::GetLe32(b, cciIndex + 12);
                     testing::PutLe32(b, cciIndex + 12, testing::GetLe32(b, cciIndex + 8));
                     testing::PutLe32(b, cciIndex + 8, third);
                 }),
         "block 3 at byte"},
        {"cci offset past the end",
         patched(cci, [&](auto& b) { testing::PutLe32(b, cciIndex + 20, 0x7FFFFFF0u); }),
         "block 5 at byte"},
        {"cci block decodes to fewer bytes", MakeCci(plain, {}, Lz4Of(7, 1000)), "block 7 at byte"},
        {"cci block decodes to more bytes", MakeCci(plain, {}, Lz4Of(8, 2100)), "block 8 at byte"},
        {"cci sizes disagree", patched(cci, [](auto& b) { testing::PutLe32(b, 8, 2049); }),
         "sizes disagree"},
        {"cso index cut short", std::vector<std::byte>(cso.begin(), cso.begin() + 24 + 40),
         "the entry of block 10"},
        {"cso offsets out of order",
         patched(cso,
                 [](auto& b) { testing::PutLe32(b, 24 + 4 * 4, testing::GetLe32(b, 24 + 3 * 4)); }),
         "block 4 at byte"},
        {"cso end past the end",
         patched(cso,
                 [&](auto& b) {
                     // This is the end entry, one past that of the last block, so the message
                     // speaks of the end of a block rather than its start.
                     testing::PutLe32(b, 24 + static_cast<size_t>(blocks) * 4, 0x7FFFFFF0u);
                 }),
         "the end of block"},
        {"cso sizes disagree: the index overlaps block 0",
         patched(cso, [](auto& b) { testing::PutLe32(b, 8, 0x01000000u); }), "sizes disagree"},
        {"cso v2 length past the next block",
         patched(cso,
                 [](auto& b) {
                     // The top bit of an entry is a flag and must be masked off before shifting:
                     // 0x80000100 becomes 0x100, then byte 0x400. The stored block begins with its
                     // length, and 3000 there is more than a block of 2048 can take up.
                     const size_t at = (testing::GetLe32(b, 24 + 2 * 4) & 0x7FFFFFFFu) << 2;
                     testing::PutLe32(b, at, 3000);
                 }),
         "block 2 at byte"},
        {"cso v2 block decodes to fewer bytes",
         MakeCso(plain, Plan(CsoKind::Lz4Console, 2, 2048, false, {}, Lz4Of(5, 900))),
         "block 5 at byte"},
        {"cso v1 block decodes to more bytes",
         MakeCso(plain, Plan(CsoKind::Deflate, 2, 2048, false, {}, DeflateOf(6, 3000))),
         "block 6 at byte"},
        {"cso v1 block decodes to fewer bytes",
         MakeCso(plain, Plan(CsoKind::Deflate, 2, 2048, false, {}, DeflateOf(6, 100))),
         "block 6 at byte"},
        {"zso block decodes to fewer bytes",
         MakeCso(plain, Plan(CsoKind::Zso, 2, 2048, false, {}, Lz4Of(4, 700))), "block 4 at byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = DamageOf(c.bytes);
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix.
        EXPECT_EQ(message.rfind("damaged image: game.cci: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

TEST(Containers, SplitSetsTakeEveryPartAndRefuseWrongOnes) {
    testing::TempDir dir;
    const std::vector<std::byte> plain = PlainImage();
    // About half the image, cut at a multiple of 2048: a size of 10240 would give 2 * 2048 = 4096
    // bytes. It makes a valid CCI of its own that does not belong to the set.
    const std::vector<std::byte> other(
        plain.begin(), plain.begin() + static_cast<ptrdiff_t>(plain.size() / 4096 * 2048));
    // A small CSO set cut anywhere: blocks may straddle the parts.
    const std::vector<std::byte> cso = MakeCso(plain, Plan(CsoKind::Lz4Console));
    // Two thirds of the file, rounded up to a multiple of 0x400: 9000 bytes give 6000, then 6144.
    // Part 2 is therefore the shorter one, as the last part may be.
    const size_t cut = (cso.size() * 2 / 3 + 0x3FF) / 0x400 * 0x400;
    const std::vector<std::byte> part1(cso.begin(), cso.begin() + static_cast<ptrdiff_t>(cut));
    const std::vector<std::byte> part2(cso.begin() + static_cast<ptrdiff_t>(cut), cso.end());
    testing::WriteBytes(dir / "g.1.cso", part1);
    testing::WriteBytes(dir / "g.2.cso", part2);
    // Naming either part must open the whole set, from its first byte.
    for (const char* name : {"g.1.cso", "g.2.cso"}) {
        SCOPED_TRACE(name);
        auto source = image::OpenContainer(dir / name);
        EXPECT_TRUE(ReadAll(*source) == plain);
        EXPECT_EQ(source->Container()->Slices.size(), 2u);
    }

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::vector<std::byte>>> files;
        const char* open;
        const char* says;
    };
    const std::vector<std::byte> cci = MakeCci(plain);
    std::vector<std::byte> padded2 = part2;  // as long as part 1, as every part but the last is
    padded2.resize(part1.size());
    // The cases share one folder, so each has a letter of its own. With a letter used twice, files
    // left by an earlier case could join the set and change the message.
    const std::vector<Case> cases = {
        {"cso part 2 missing", {{"a.1.cso", part1}}, "a.1.cso", "the part "},
        {"cso part 2 empty",
         {{"b.1.cso", part1}, {"b.2.cso", {}}},
         "b.1.cso",
         "b.2.cso: the slice is empty"},
        {"cso part 3 extra",
         {{"c.1.cso", part1}, {"c.2.cso", padded2}, {"c.3.cso", part2}},
         "c.2.cso",
         "c.3.cso: the part lies past the end"},
        {"cso part 2 of a larger image",
         {{"d.1.cso", part1}, {"d.2.cso", MakeCso(plain, Plan(CsoKind::Lz4Console))}},
         "d.1.cso",
         "d.2.cso: the part lies past the end"},
        {"cci slice 2 missing before 3",
         {{"e.1.cci", cci}, {"e.3.cci", cci}},
         "e.1.cci",
         "e.2.cci: the slice is missing, though "},
        {"cci slice 1 missing",
         {{"f.2.cci", cci}},
         "f.2.cci",
         "f.1.cci: the slice is missing from the set of"},
        {"cci slice 2 empty",
         {{"h.1.cci", cci}, {"h.2.cci", {}}},
         "h.1.cci",
         "h.2.cci: the slice is empty"},
        {"cci slice 2 of another image",
         {{"k.1.cci", cci}, {"k.2.cci", MakeCci(other)}},
         "k.2.cci",
         "k.2.cci: the slice before it ends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, bytes] : c.files) testing::WriteBytes(dir / name, bytes);
        std::string message = "(no damage)";
        try {
            auto source = image::OpenContainer(dir / c.open);
            // The bytes do not matter here. The read is for sets that open without complaint and
            // fail only when a block is fetched.
            ReadAll(*source);
        } catch (const DamagedImage& e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind("damaged image: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

// Plain blocks of zeros but for a few marked ones, which hold their number.
struct Marked {
    int64_t Blocks;
    std::vector<int64_t> Marks;

    bool IsMark(int64_t i) const { return std::find(Marks.begin(), Marks.end(), i) != Marks.end(); }
    // The span must hold at least 108 bytes, 100 of zeros and the 8 of the number. Block 0 comes
    // out as all zeros, because its number is 0, so only the way it is stored sets it apart.
    void Fill(int64_t i, std::span<std::byte> out) const {
        std::memset(out.data(), 0, out.size());
        if (IsMark(i)) std::memcpy(out.data() + 100, &i, sizeof i);
    }
    // Reads two blocks per mark: mark 17 starts at block 16, byte 32768, while mark 0 has no block
    // before it and takes blocks 0 and 1. Fill, which also fed the writer, gives the expected
    // bytes, so the big image need not be held in memory.
    void Check(image::BlockSource& source) const {
        std::vector<std::byte> got(4096), want(4096);
        for (const int64_t i : Marks) {
            SCOPED_TRACE(i);
            // The block and its neighbour, across a slice's end where one lies there.
            const int64_t from = std::max<int64_t>(i - 1, 0) * 2048;
            ASSERT_EQ(source.ReadAt(from, got), got.size());
            Fill(from / 2048, std::span(want).first(2048));
            Fill(from / 2048 + 1, std::span(want).subspan(2048));
            EXPECT_TRUE(got == want);
        }
    }
};

TEST(Containers, SplitSetsAtTheRealSizeReadAcrossTheCut) {
    testing::TempDir dir;
    // More than 4 GiB of plain bytes; zero blocks are stored as they are, as holes.
    const int64_t blocks = (int64_t{4} << 30) / 2048 + 4000;
    {
        SCOPED_TRACE("cci");
        // Counts each block as 2048 stored bytes after a 32-byte header: (4278190080 - 32) / 2048
        // is 2088959, and one more makes 2088960. The marks lie around that block.
        const int64_t firstSlice = (0xFF000000 - 32) / 2048 + 1;  // blocks until the data passes
        const Marked marked{blocks,
                            {0, 17, firstSlice - 1, firstSlice, firstSlice + 1, blocks - 1}};
        testing::SparseFiles files({dir / "big.1.cci", dir / "big.2.cci"});
        testing::WriteCci(
            blocks * 2048, [&](int64_t i, std::span<std::byte> out) { marked.Fill(i, out); },
            files.Sink(), 0xFF000000, [&](int64_t i) { return !marked.IsMark(i); });
        // A CCI slice ends after the block that carries it past the limit, so the file is larger
        // than the limit. The CSO part below is cut at an exact byte instead.
        EXPECT_GT(fs::file_size(dir / "big.1.cci"), 0xFF000000u);
        auto source = image::OpenContainer(dir / "big.2.cci");
        EXPECT_EQ(source->Size(), blocks * 2048);
        EXPECT_EQ(source->Container()->Slices.size(), 2u);
        marked.Check(*source);
    }
    {
        SCOPED_TRACE("cso");
        // The header of 24 bytes and the index, with its end entry, come before the data: 2101153
        // entries take 8404612 bytes, which puts the cut in block 2090980 when blocks are stored
        // whole.
        const int64_t cutBlock = (0xFFBF6000 - 24 - (blocks + 1) * 4) / 2048;
        const Marked marked{blocks, {0, cutBlock - 1, cutBlock, cutBlock + 1, blocks - 1}};
        // For a CSO the cut is given to the files and not to the writer, which produces one
        // unbroken stream.
        testing::SparseFiles files({dir / "big.1.cso", dir / "big.2.cso"}, 0xFFBF6000);
        CsoPlan plan;
        plan.Raw = [&](int64_t i) { return !marked.IsMark(i); };
        testing::WriteCso(
            blocks * 2048, [&](int64_t i, std::span<std::byte> out) { marked.Fill(i, out); },
            files.Sink(), plan);
        EXPECT_EQ(fs::file_size(dir / "big.1.cso"), 0xFFBF6000u);
        auto source = image::OpenContainer(dir / "big.1.cso");
        EXPECT_EQ(source->Size(), blocks * 2048);
        marked.Check(*source);
    }
}

}  // namespace
}  // namespace pelta
