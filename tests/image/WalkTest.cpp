#include "image/Walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/Directory.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"

namespace pelta::image {
namespace {

using testing::FindEntry;
using testing::GetLe32;
using testing::PutLe16;
using testing::PutLe32;

// Records the walk as lines: "+DIR/SUB" for a folder, "DIR/FILE 12" for a file, "-DIR" for
// a leave (named after the folder left) and "end" for the completion.
class Recorder : public WalkActions {
public:
    void Folder(const WalkStep& s) override { events.push_back("+" + PathOf(s)); }
    void File(const WalkStep& s) override {
        events.push_back(PathOf(s) + " " + std::to_string(s.Entry().FileSize));
        last = s.Entry();
    }
    void Leave(const WalkStep& s) override {
        events.push_back("-" + std::string(s.Entry().RawName()));
        maxDepth = std::max(maxDepth, s.Depth() + 1);
    }
    void Complete() override { events.push_back("end"); }
    bool StopRequested() override {
        return stopAfter >= 0 && static_cast<int>(events.size()) >= stopAfter;
    }

    static std::string PathOf(const WalkStep& s) {
        EXPECT_EQ(s.Depth() + 1, static_cast<int32_t>(s.Path.size()));
        return JoinNames(s.Path, NameText::Raw);
    }

    std::vector<std::string> events;
    DirEntry last;
    int maxDepth = 0;
    int stopAfter = -1;
};

WalkEnd WalkBytes(const std::vector<std::byte>& bytes, Recorder& recorder) {
    MemorySource source(bytes);
    return Walk(source, recorder);
}

std::vector<std::string> WalkEvents(const std::vector<std::byte>& bytes) {
    Recorder recorder;
    WalkBytes(bytes, recorder);
    return recorder.events;
}

pack::TreeNode SampleTree() {
    std::vector<pack::TreeNode> rootChildren;
    for (const char* name :
         {"j.txt", "B.TXT", "a.bin", "H", "e.dat", "G.XBE", "c", "I.ISO", "f", "D.TXT"}) {
        rootChildren.push_back(pack::TreeNode::File(name, std::string(name)));
    }
    rootChildren.push_back(pack::TreeNode::Dir(
        "MEDIA", {pack::TreeNode::File("Z", "zz"), pack::TreeNode::File("y", "y"),
                  pack::TreeNode::Dir("X", {pack::TreeNode::File("W", "")})}));
    return pack::TreeNode::Dir("", std::move(rootChildren));
}

const std::vector<std::string> kSampleOrder = {
    "a.bin 5",     "B.TXT 5", "c 1",       "D.TXT 5",   "e.dat 5", "f 1",
    "G.XBE 5",     "H 1",     "I.ISO 5",   "j.txt 5",   "+MEDIA",  "+MEDIA/X",
    "MEDIA/X/W 0", "-X",      "MEDIA/y 1", "MEDIA/Z 2", "-MEDIA",  "end",
};

class WalkShapeTest : public ::testing::TestWithParam<pack::TreeShape> {};

// Every entry of every table is visited once, in name order, whatever the trees' shape; a
// walk along right offsets only would see 3 of the 11 root entries of the balanced tree.
TEST_P(WalkShapeTest, VisitsEveryEntryInNameOrder) {
    EXPECT_EQ(WalkEvents(pack::BuildImage(SampleTree(), {GetParam()})), kSampleOrder);
}

// 0xFFFF is the other form of "no child": read as a real link it would point past every table.
TEST_P(WalkShapeTest, NoChildSentinelIsNeverFollowed) {
    const pack::TreeNode tree = SampleTree();
    auto bytes = pack::BuildImage(tree, {GetParam()});
    std::vector<std::string> names = {"MEDIA", "Z", "y", "X", "W"};
    for (const pack::TreeNode& child : tree.Children) names.push_back(child.Name);
    for (const std::string& name : names) testing::NoChildAsSentinel(bytes, FindEntry(bytes, name));
    EXPECT_EQ(WalkEvents(bytes), kSampleOrder);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WalkShapeTest,
                         ::testing::Values(pack::TreeShape::Balanced, pack::TreeShape::RightChain,
                                           pack::TreeShape::LeftChain));

// Given a folder's path, the walk covers that folder alone, with paths from the root, and ends
// when its table does.
TEST(Walk, WalksBelowAFolderWithPathsFromTheRoot) {
    const auto bytes = pack::BuildImage(SampleTree());
    MemorySource source(bytes);
    DirectoryReader reader(source);
    const std::vector<DirEntry> media = {*reader.ReadRoot().Find("MEDIA")};
    Recorder recorder;
    EXPECT_EQ(Walk(source, recorder, media), WalkEnd::Completed);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"+MEDIA/X", "MEDIA/X/W 0", "-X",
                                                         "MEDIA/y 1", "MEDIA/Z 2", "end"}));
    EXPECT_EQ(recorder.maxDepth, 2);
    // A file's data is no table.
    const std::vector<DirEntry> file = {*reader.ReadRoot().Find("j.txt")};
    EXPECT_THROW(Walk(source, recorder, file), Error);
}

// Each table is handed out once, as the walk enters it and before any of its entries, the first
// one too (a reader ahead of the walk learns where a folder's files lie from it).
TEST(Walk, EachTableIsHandedOutBeforeItsEntries) {
    struct Tables : Recorder {
        void Table(const Directory& table) override {
            events.push_back("table " + std::to_string(table.Count()));
        }
    };
    const auto bytes = pack::BuildImage(SampleTree());
    MemorySource source(bytes);
    Tables whole;
    EXPECT_EQ(Walk(source, whole), WalkEnd::Completed);
    std::vector<std::string> expected = kSampleOrder;
    expected.insert(expected.begin(), "table 11");
    expected.insert(std::find(expected.begin(), expected.end(), "+MEDIA") + 1, "table 3");
    expected.insert(std::find(expected.begin(), expected.end(), "+MEDIA/X") + 1, "table 1");
    EXPECT_EQ(whole.events, expected);

    DirectoryReader reader(source);
    const std::vector<DirEntry> media = {*reader.ReadRoot().Find("MEDIA")};
    Tables below;
    EXPECT_EQ(Walk(source, below, media), WalkEnd::Completed);
    EXPECT_EQ(below.events,
              (std::vector<std::string>{"table 3", "+MEDIA/X", "table 1", "MEDIA/X/W 0", "-X",
                                        "MEDIA/y 1", "MEDIA/Z 2", "end"}));
}

TEST(Walk, OneFileRootYieldsOneEntryThenCompletion) {
    EXPECT_EQ(
        WalkEvents(pack::BuildImage(pack::TreeNode::Dir("", {pack::TreeNode::File("ONLY", "")}))),
        (std::vector<std::string>{"ONLY 0", "end"}));
}

TEST(Walk, EmptyFoldersHaveNoEntriesInEitherForm) {
    const pack::TreeNode tree =
        pack::TreeNode::Dir("", {pack::TreeNode::Dir("EMPTYA"), pack::TreeNode::Dir("EMPTYB"),
                                 pack::TreeNode::File("F", "f")});
    auto bytes = pack::BuildImage(tree);
    // The writer gives empty folders a sector of 0xFF; a size of 0 is the other form.
    PutLe32(bytes, FindEntry(bytes, "EMPTYB") + 8, 0);
    const std::vector<std::string> expected = {"+EMPTYA", "-EMPTYA", "+EMPTYB",
                                               "-EMPTYB", "F 1",     "end"};
    EXPECT_EQ(WalkEvents(bytes), expected);

    // A table whose first slot is zeros is empty too.
    auto zeroed = BuildImage(
        pack::TreeNode::Dir("", {pack::TreeNode::Dir("D", {pack::TreeNode::File("INSIDE", "x")})}));
    std::fill_n(zeroed.begin() + static_cast<long>(FindEntry(zeroed, "INSIDE")), 14, std::byte{0});
    EXPECT_EQ(WalkEvents(zeroed), (std::vector<std::string>{"+D", "-D", "end"}));

    EXPECT_EQ(WalkEvents(BuildImage(pack::TreeNode::Dir(""))), (std::vector<std::string>{"end"}));
}

// The descriptor's root size bounds the root table as a folder's size bounds its own.
TEST(Walk, RootSizeBoundsTheRootTable) {
    auto bytes = pack::BuildImage(SampleTree());
    PutLe32(bytes, testing::kRootSizeAt, 0);
    EXPECT_EQ(WalkEvents(bytes), (std::vector<std::string>{"end"}));
}

TEST(Walk, ReadsA255CharacterNameWhole) {
    const std::string name(255, 'N');
    const auto bytes = pack::BuildImage(pack::TreeNode::Dir(
        "", {pack::TreeNode::File(name, "abc"), pack::TreeNode::File("A", "")}));
    Recorder recorder;
    WalkBytes(bytes, recorder);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"A 0", name + " 3", "end"}));
    const DirEntry& last = recorder.last;
    EXPECT_EQ(last.NameLength, 255);
    EXPECT_EQ(last.Name[255], '\0');
}

TEST(Walk, DescendsToTheDeepestFolderAllowed) {
    pack::TreeNode tree = pack::TreeNode::File("LEAF", "x");
    for (int d = 255; d >= 1; --d)
        tree = pack::TreeNode::Dir("D" + std::to_string(d), {std::move(tree)});
    const auto events = WalkEvents(pack::BuildImage(pack::TreeNode::Dir("", {std::move(tree)})));
    ASSERT_EQ(events.size(), 255u * 2 + 2);
    EXPECT_EQ(events[255].substr(events[255].size() - 7), "/LEAF 1");
}

TEST(Walk, StopsWhenAskedBeforeTheNextEntryOrCompletion) {
    const auto bytes = pack::BuildImage(SampleTree());
    for (int stopAfter : {0, 3, 17}) {
        SCOPED_TRACE(stopAfter);
        Recorder recorder;
        recorder.stopAfter = stopAfter;
        EXPECT_EQ(WalkBytes(bytes, recorder), WalkEnd::Stopped);
        EXPECT_EQ(recorder.events.size(), static_cast<size_t>(stopAfter));
    }
}

// Hands out at most `limit` bytes per read, as a failing disk or a file cut short while open would.
class ShortReads : public BlockSource {
public:
    ShortReads(std::vector<std::byte> bytes, size_t limit)
        : m_inner(std::move(bytes)), m_limit(limit) {}
    int64_t Size() const override { return m_inner.Size(); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        return m_inner.ReadAt(pos, out.first(std::min(out.size(), m_limit)));
    }

private:
    MemorySource m_inner;
    size_t m_limit;
};

struct DamageCase {
    const char* name;
    void (*patch)(std::vector<std::byte>&);
    const char* message;
};

pack::TreeNode DamageTree() {
    return pack::TreeNode::Dir(
        "", {pack::TreeNode::File("ALPHA", "a"), pack::TreeNode::File("BRAVO", "b"),
             pack::TreeNode::File("CHARLIE", "c"),
             pack::TreeNode::Dir("DELTA", {pack::TreeNode::File("ECHO", "e")})});
}

const std::array<DamageCase, 7> kDamage = {{
    {"OffsetOutsideTable", [](auto& b) { PutLe16(b, FindEntry(b, "ALPHA"), 0x7FFF); },
     "damaged image: an entry offset (byte 131068) lies outside the 2048-byte directory table at "
     "sector "},
    {"NameRunsPastTable", [](auto& b) { PutLe32(b, FindEntry(b, "DELTA") + 8, 16); },
     "damaged image: the entry at byte 0 of the directory table at sector "},
    {"EntryRunsPastImage",
     [](auto& b) {
         const size_t table = size_t{GetLe32(b, FindEntry(b, "DELTA") + 4)} * 2048;
         b.resize(table + 10);
     },
     "runs past the end of the image"},
    {"TablePastImageEnd", [](auto& b) { PutLe32(b, FindEntry(b, "DELTA") + 4, 0x00FFFFFF); },
     "damaged image: the directory table of folder \"DELTA\" lies at sector 16777215, past the end "
     "of the image"},
    {"LoopInsideTable",
     [](auto& b) {
         PutLe16(b, FindEntry(b, "DELTA") + 2,
                 static_cast<uint16_t>((FindEntry(b, "BRAVO") % 2048) / 4));
     },
     "twice (its links form a loop)"},
    {"FolderContainsItself",
     [](auto& b) { PutLe32(b, FindEntry(b, "DELTA") + 4, GetLe32(b, testing::kRootSectorAt)); },
     "damaged image: the root folder and folder \"DELTA\" share the directory table at sector "},
    {"RootTableCutShort", [](auto& b) { PutLe32(b, testing::kRootSizeAt, 8); },
     "runs past the table's end (8 bytes)"},
}};

TEST(WalkDamage, EveryDamagedFormEndsWithItsMessage) {
    for (const DamageCase& c : kDamage) {
        SCOPED_TRACE(c.name);
        auto bytes = pack::BuildImage(DamageTree(), {pack::TreeShape::RightChain});
        c.patch(bytes);
        Recorder recorder;
        try {
            WalkBytes(bytes, recorder);
            ADD_FAILURE() << "walk ended without an error: "
                          << ::testing::PrintToString(recorder.events);
        } catch (const DamagedImage& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(WalkDamage, ShortReadIsDamage) {
    ShortReads source(pack::BuildImage(DamageTree()), 10);
    Recorder recorder;
    EXPECT_THROW(
        {
            try {
                Walk(source, recorder);
            } catch (const DamagedImage& e) {
                EXPECT_NE(std::string(e.what()).find("returned fewer bytes than asked"),
                          std::string::npos)
                    << e.what();
                throw;
            }
        },
        DamagedImage);
}

// Folders that share tables multiply the walk: 40 levels of two folders naming the same table
// would take 2^40 visits. The walk ends at the first table reached a second time.
TEST(WalkDamage, SharedTablesCannotMultiplyTheWalk) {
    pack::TreeNode level = pack::TreeNode::File("BOTTOM", "x");
    for (int i = 40; i >= 1; --i) {
        level = pack::TreeNode::Dir(
            "", {pack::TreeNode::Dir("A" + std::to_string(i), {std::move(level)}),
                 pack::TreeNode::Dir("B" + std::to_string(i))});
        if (i > 1) level.Name = "L" + std::to_string(i);
    }
    // Wrap each A/B pair one level deeper so that every level's names are unique.
    auto bytes = pack::BuildImage(level);
    for (int i = 1; i <= 40; ++i) {
        const size_t a = FindEntry(bytes, "A" + std::to_string(i));
        const size_t b = FindEntry(bytes, "B" + std::to_string(i));
        PutLe32(bytes, b + 4, GetLe32(bytes, a + 4));
        PutLe32(bytes, b + 8, GetLe32(bytes, a + 8));
    }
    try {
        WalkEvents(bytes);
        ADD_FAILURE() << "walk ended without an error";
    } catch (const DamagedImage& e) {
        EXPECT_NE(
            std::string(e.what()).find("folder \"A40\" and folder \"B40\" share the directory "
                                       "table at sector "),
            std::string::npos)
            << e.what();
    }
}

// Two entries the console takes for one name are found before any entry of their table is
// handed out, so nothing is made for either.
TEST(WalkDamage, DuplicateNamesStopTheWalkBeforeTheirTable) {
    for (const char* name : {"ALPHA", "alpha"}) {
        SCOPED_TRACE(name);
        auto bytes = pack::BuildImage(DamageTree());
        const size_t at = FindEntry(bytes, "BRAVO");
        bytes.at(at + 13) = std::byte{5};
        for (size_t i = 0; i < 5; ++i) bytes.at(at + 14 + i) = std::byte(name[i]);
        Recorder recorder;
        try {
            WalkBytes(bytes, recorder);
            ADD_FAILURE() << "walk ended without an error";
        } catch (const DamagedImage& e) {
            EXPECT_NE(std::string(e.what()).find("the root folder holds two entries named"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(recorder.events, std::vector<std::string>{});
    }
}

// Entries may overlap within a table (they start every 4 bytes), so one table of 256 KiB can
// hold 65,000 of them while the image has room for 24,000 of 14 bytes: the budget ends it.
TEST(WalkDamage, OverlappingEntriesCannotOutrunTheBudget) {
    auto bytes = pack::BuildImage(pack::TreeNode::Dir("", {pack::TreeNode::File("F", "f")}));
    bytes.resize((bytes.size() + 2047) / 2048 * 2048);
    const auto sector = static_cast<uint32_t>(bytes.size() / 2048);
    constexpr uint32_t kTableBytes = 0x3FFFC;
    // Every 4-byte unit u holds "no left child" and a right link to u + 1: the entry at u is
    // then a file whose right child is the entry 4 bytes on.
    for (uint32_t u = 0; u < kTableBytes / 4; ++u) {
        bytes.resize(bytes.size() + 4);
        PutLe16(bytes, bytes.size() - 4, 0xFFFF);
        PutLe16(bytes, bytes.size() - 2, static_cast<uint16_t>(std::min<uint32_t>(u + 1, 0xFFFE)));
    }
    PutLe32(bytes, testing::kRootSectorAt, sector);
    PutLe32(bytes, testing::kRootSizeAt, kTableBytes);
    try {
        WalkEvents(bytes);
        ADD_FAILURE() << "walk ended without an error";
    } catch (const DamagedImage& e) {
        EXPECT_NE(std::string(e.what()).find("more entries than the image has room for"),
                  std::string::npos)
            << e.what();
    }
}

// Positions are 64-bit: a folder table and a file placed after 6 GiB of (sparse) data.
TEST(Walk, FindsTablesAndDataPast4GiB) {
    testing::TempDir dir;
    const auto big = dir / "big.bin";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, int64_t{3} << 30), 0);  // 3 GiB, all hole
        ::close(fd);
    }
    pack::TreeNode big1 = pack::TreeNode::File("BIG1.BIN", "");
    big1.HostFile = big;
    pack::TreeNode big2 = big1;
    big2.Name = "BIG2.BIN";
    const pack::TreeNode tree = pack::TreeNode::Dir(
        "", {std::move(big1), std::move(big2),
             pack::TreeNode::Dir("SUB", {pack::TreeNode::File("HELLO.TXT", "hello")})});
    const auto image = dir / "big.iso";
    pack::WriteImageFile(tree, image);

    auto source = FileSource::Open(image);
    const VolumeInfo volume = CheckVolume(*source);
    ASSERT_TRUE(volume.HeaderOk && volume.TailOk);
    struct Finder : WalkActions {
        void File(const WalkStep& s) override {
            if (s.Depth() == 1) {
                hello = s.Entry();
                subTable = s.Entry().TableSector * kSectorSize;
            }
        }
        DirEntry hello;
        int64_t subTable = 0;
    } finder;
    ASSERT_EQ(Walk(*source, finder), WalkEnd::Completed);
    EXPECT_GT(finder.subTable, int64_t{6} << 30);
    EXPECT_GT(source->Size(), int64_t{6} << 30);
    ASSERT_EQ(finder.hello.RawName(), "HELLO.TXT");
    std::array<std::byte, 5> data{};
    ASSERT_EQ(source->ReadAt(finder.hello.StartSector * kSectorSize, data), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), 5), "hello");
}

}  // namespace
}  // namespace pelta::image
