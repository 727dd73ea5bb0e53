#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "ExtractTestFixture.h"
#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/Printable.h"
#include "base/UniqueFd.h"
#include "image/Names.h"
#include "operations/CopyFile.h"
#include "operations/ExtractPaths.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

using form::Control;
using operations::ExtractOutcome;
using pack::TreeNode;

TEST_F(ExtractFixture, MissingTempFolderIsCreatedAtTheStart) {
    const TreeNode tree = TreeNode::Dir("", {TreeNode::File("root.txt", "r"), TreeNode::Dir("d")});
    LoadFile(tree);
    ASSERT_FALSE(fs::exists(Temp()));
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    ExpectTreeEquals(tree, Temp());
}

struct CutCase {
    const char* name;
    SourceKind kind;
    bool straddles;  // the data starts inside the image and runs past its end, or lies wholly past
                     // it
};

// A cut-short image must not produce a file padded with zeros: the run stops naming the entry,
// the partial file is gone, and the rest stays as it was.
TEST_F(ExtractFixture, DataPastTheEndOfTheImageStopsWithAnErrorNamingTheEntry) {
    const std::array<CutCase, 4> cases{{
        {"file, straddling", SourceKind::File, true},
        {"file, wholly past", SourceKind::File, false},
        {"memory, straddling", SourceKind::Memory, true},
        {"memory, wholly past", SourceKind::Memory, false},
    }};
    const TreeNode tree = TreeNode::Dir(
        "", {
                TreeNode::File("aaa.txt", "kept"),
                TreeNode::Dir(
                    "sub", {TreeNode::File("cut.bin", Pattern(3 * operations::kCopyPiece / 2, 4))}),
            });
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Temp());
        std::vector<std::byte> bytes = pack::BuildImage(tree);
        const size_t entry = FindEntry(bytes, "cut.bin");
        const uint32_t size = GetLe32(bytes, entry + 8);
        const uint32_t lastSector = static_cast<uint32_t>(bytes.size() / 2048);
        // Straddling: the data starts a sector before the end; past: it starts beyond the end.
        PutLe32(bytes, entry + 4, c.straddles ? lastSector - 1 : lastSector + 10);
        ASSERT_GT(size, 2048u);
        LoadBytes(std::move(bytes), c.kind);

        const std::string message = ExtractError();
        EXPECT_NE(message.find("sub/cut.bin"), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(size)), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(Temp() / "sub" / "cut.bin"));
        EXPECT_TRUE(fs::exists(Temp() / "aaa.txt"));
        EXPECT_EQ(leakedDescriptors, 0);
        EXPECT_FALSE(session.ExtractRunning());
        // An error ends the command and leaves the rest as it was.
        EXPECT_TRUE(ui.enabled.at(Control::Timer1));
        EXPECT_TRUE(ui.enabled.at(Control::AbortButton));
        EXPECT_NE(session.ImageFile, nullptr);
    }
}

struct NameCase {
    const char* name;
    std::string raw;  // what the image's entry is patched to hold
    bool folder;
    const char* why;  // what the refusal says after "whose name "
};

// Names come from the image: none may reach outside the folder it belongs in. The walk itself
// refuses them, so the scan stops as the extraction does, before anything is made for them.
TEST_F(ExtractFixture, UnsafeEntryNamesAreRefusedBeforeAnythingIsCreated) {
    const std::array<NameCase, 10> cases{{
        {"empty file name", "", false, "is empty"},
        {"dot", ".", true, "is \".\""},
        {"dot-dot file", "..", false, "is \"..\""},
        {"dot-dot folder", "..", true, "is \"..\""},
        {"slash", "a/b", false, "holds \"/\" (\"a/b\")"},
        {"slash folder", "a/b", true, "holds \"/\" (\"a/b\")"},
        {"backslash", "a\\b", false, "holds \"\\\" (\"a\\b\")"},
        {"NUL", std::string("a\0b", 3), false, "holds a zero byte (\"a\\x00b\")"},
        {"leading slash", "/tm", true, "holds \"/\" (\"/tm\")"},
        {"parent path", "../x", false, "holds \"/\" (\"../x\")"},
    }};
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Temp());
        const std::string placeholder(std::max<size_t>(c.raw.size(), 1), 'Q');
        TreeNode victim = c.folder ? TreeNode::Dir(placeholder, {TreeNode::File("in.txt", "in")})
                                   : TreeNode::File(placeholder, "payload");
        const TreeNode tree = TreeNode::Dir("", {TreeNode::Dir("box", {std::move(victim)})});
        std::vector<std::byte> bytes = pack::BuildImage(tree);
        const size_t entry = FindEntry(bytes, placeholder);
        bytes[entry + 13] = static_cast<std::byte>(c.raw.size());
        for (size_t i = 0; i < c.raw.size(); ++i)
            bytes[entry + 14 + i] = static_cast<std::byte>(c.raw[i]);
        session.ImageFile = std::make_unique<image::MemorySource>(std::move(bytes));

        const std::string expected =
            std::string("damaged image: folder \"box\" holds an entry whose name ") + c.why;
        EXPECT_EQ(testing::ErrorOf([&] { operations::ScanImage(session, ui.view); }), expected);
        EXPECT_EQ(ExtractError(), expected);
        EXPECT_FALSE(session.ExtractRunning());
        // Nothing but the folder "box" (empty) was made, and nothing outside temp.
        std::vector<fs::path> made;
        for (const auto& e : fs::recursive_directory_iterator(dir.Path())) made.push_back(e.path());
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, (std::vector<fs::path>{session.ProgramFolder, Temp(), Temp() / "box"}));
    }
}

// The extraction's own guard, for entries that do not come from the walk, keeps the same rule.
TEST(LocalName, RefusesWhatTheNameRuleRefuses) {
    for (const std::string& raw :
         {std::string(), std::string(".."), std::string("a\\b"), std::string("a\0b", 3),
          std::string("a b"), std::string("...")}) {
        SCOPED_TRACE(raw);
        image::DirEntry entry;
        entry.NameLength = static_cast<int32_t>(raw.size());
        std::copy(raw.begin(), raw.end(), entry.Name.begin());
        const std::string error = testing::ErrorOf([&] { operations::LocalName(entry); });
        if (const std::optional<image::NameFault> fault = image::FindNameFault(raw)) {
            EXPECT_EQ(error, "Refused the entry name \"" + base::PrintableCp1252(raw) + "\": it " +
                                 std::string(fault->Why));
        } else {
            EXPECT_EQ(error, "");
        }
    }
}

TEST_F(ExtractFixture, SymbolicLinksInTheTreeAreNotFollowedOutOfIt) {
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "target.txt") << "precious"; }
    fs::create_directories(Temp());
    fs::create_symlink(outside / "target.txt", Temp() / "file.txt");
    fs::create_directory_symlink(outside, Temp() / "folder");
    LoadFile(TreeNode::Dir("", {TreeNode::File("file.txt", "new"),
                                TreeNode::Dir("folder", {TreeNode::File("in.txt", "x")})}));

    const std::string message = ExtractError();
    EXPECT_NE(message.find("folder"), std::string::npos) << message;
    EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
    // The link to a file was replaced by the entry's own file; nothing outside changed.
    EXPECT_FALSE(fs::is_symlink(Temp() / "file.txt"));
    EXPECT_EQ(ReadAll(Temp() / "file.txt"), "new");
    EXPECT_EQ(ReadAll(outside / "target.txt"), "precious");
    EXPECT_FALSE(fs::exists(outside / "in.txt"));
}

TEST_F(ExtractFixture, ALocalFileThatCannotBeCreatedStopsWithItsPathAndReason) {
    LoadFile(TreeNode::Dir("", {TreeNode::File("clash", "data")}));
    fs::create_directories(Temp() / "clash" / "full");
    const std::string message = ExtractError();
    EXPECT_NE(message.find((Temp() / "clash").string()), std::string::npos) << message;
    EXPECT_NE(message.find("directory"), std::string::npos) << message;
    EXPECT_TRUE(ui.infos.empty());
}

TEST_F(ExtractFixture, AFolderWhereAFileLiesStopsWithTheFolderError) {
    LoadFile(TreeNode::Dir("", {TreeNode::Dir("d", {TreeNode::File("f", "x")})}));
    fs::create_directories(Temp());
    { std::ofstream(Temp() / "d") << "a file"; }
    EXPECT_EQ(ExtractError(), "Directory " + (Temp() / "d").string() + " already exists!");
}

// A write that fails half-way (here: the file size limit, as a full disk would) names the file
// and the reason, and leaves no truncated file behind.
TEST_F(ExtractFixture, AFailedWriteStopsWithThePathAndReasonAndRemovesThePartialFile) {
    for (SourceKind kind : {SourceKind::File, SourceKind::Memory}) {
        SCOPED_TRACE(kind == SourceKind::File ? "file" : "memory");
        fs::remove_all(Temp());
        Load(TreeNode::Dir("", {TreeNode::File("big.bin", Pattern(3 * operations::kCopyPiece, 5))}),
             kind);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = static_cast<rlim_t>(operations::kCopyPiece + 4096);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string message = ExtractError();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        EXPECT_EQ(message.rfind("Cannot write " + (Temp() / "big.bin").string() + ": ", 0), 0u)
            << message;
        EXPECT_FALSE(fs::exists(Temp() / "big.bin"));
        EXPECT_TRUE(ui.infos.empty());
    }
}

// Sizes and positions beyond 32 bits: a source that makes its bytes up, as large as it claims.
class HugeSource : public image::BlockSource {
public:
    int64_t Size() const override { return int64_t{8} << 30; }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        if (pos != next) misplaced = true;
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), Size() - pos));
        for (size_t i = 0; i < n; i += 4096)
            out[i] = static_cast<std::byte>((pos + static_cast<int64_t>(i)) >> 20);
        next = pos + static_cast<int64_t>(n);
        return n;
    }
    int64_t next = 0;
    bool misplaced = false;
};

TEST(ExtractCopy, CopiesAFileOfMoreThan2GiBFromBeyond4GiBWholeAndInPieces) {
    HugeSource source;
    const int64_t pos = (int64_t{4} << 30) + 2048 * 7;
    const int64_t size = (int64_t{2} << 30) + 1234567;
    source.next = pos;
    base::UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(out.IsOpen());
    int64_t lastProgress = 0;
    int pumps = 0;
    operations::CopySteps steps;
    steps.Pump = [&] { ++pumps; };
    steps.Stop = [] { return false; };
    steps.Progress = [&](int64_t copied) { lastProgress = copied; };
    steps.TargetPath = "/dev/null";
    steps.EntryName = "huge.bin";
    operations::ImageCopier copier(source);
    EXPECT_EQ(copier.Copy(pos, size, out.Get(), steps), operations::CopyEnd::Done);
    EXPECT_EQ(source.next, pos + size);
    EXPECT_FALSE(source.misplaced);
    EXPECT_EQ(lastProgress, size);
    EXPECT_LE(static_cast<int64_t>(copier.BufferBytes()), operations::kCopyPiece);
    EXPECT_GE(pumps, static_cast<int>(size / operations::kCopyPiece));
}

// An image on a disk that has nothing in memory yet: each place asked about is "not in memory"
// four times before it is.
class ColdFileSource : public image::BlockSource {
public:
    explicit ColdFileSource(const fs::path& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    int64_t Size() const override { return static_cast<int64_t>(fs::file_size(Path())); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        if (stopped) ++callsAfterStop;
        return static_cast<size_t>(base::PReadFull(m_fd.Get(), out.data(), out.size(), pos));
    }
    std::optional<bool> InMemory(int64_t pos, int64_t) override {
        ++asked;
        if (stopped) ++callsAfterStop;
        if (!cold) return true;
        if (pos != m_pending) m_pending = pos, m_asked = 0;
        waiting = ++m_asked <= 4;
        return !waiting;
    }
    void FetchAhead(int64_t, int64_t size) override { fetched += size; }
    void SetReadPattern(ReadPattern p) override { pattern = p; }
    int Fd() const override { return m_fd.Get(); }
    fs::path Path() const { return fs::path("/proc/self/fd") / std::to_string(m_fd.Get()); }

    bool cold = true;
    bool waiting = false;
    bool stopped = false;
    int callsAfterStop = 0;
    int asked = 0;  // InMemory questions
    int64_t fetched = 0;
    ReadPattern pattern = ReadPattern::Sequential;

private:
    base::UniqueFd m_fd;
    int64_t m_pending = -1;
    int m_asked = 0;
};

// A cold image is asked for ahead and waited for: the event loop runs while the disk works, the
// bytes come out whole, and a stop while waiting ends the copy at once.
TEST(ExtractCopy, AColdImageIsReadWithoutHoldingTheEventLoop) {
    TempDir dir;
    const std::string bytes = Pattern(3 * operations::kCopyPiece + 777, 9);
    std::ofstream(dir / "image", std::ios::binary) << bytes;
    struct Case {
        const char* name;
        bool cold;
        int stopAfterWaits;  // 0: never stop
        int64_t pos;         // off the page grid (through the buffer) or on it (in the kernel)
    };
    for (const Case c :
         {Case{"cold", true, 0, 2048}, Case{"warm", false, 0, 2048}, Case{"stop", true, 3, 2048},
          Case{"cold, on the grid", true, 0, 65536}, Case{"warm, on the grid", false, 0, 65536}}) {
        SCOPED_TRACE(c.name);
        const int64_t pos = c.pos, size = static_cast<int64_t>(bytes.size()) - pos - 100;
        ColdFileSource source(dir / "image");
        source.cold = c.cold;
        fs::remove(dir / "out");
        base::UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out.IsOpen());
        int waitingPumps = 0;
        operations::CopySteps steps;
        steps.Pump = [&] { waitingPumps += source.waiting ? 1 : 0; };
        steps.Stop = [&] {
            source.stopped = c.stopAfterWaits > 0 && waitingPumps >= c.stopAfterWaits;
            return source.stopped;
        };
        steps.Progress = [](int64_t) {};
        steps.TargetPath = (dir / "out").string();
        steps.EntryName = "game.bin";
        operations::ImageCopier copier(source);
        const operations::CopyEnd end = copier.Copy(pos, size, out.Get(), steps);
        out.Reset();
        std::ifstream in(dir / "out", std::ios::binary);
        const std::string written{std::istreambuf_iterator<char>(in), {}};
        if (c.stopAfterWaits > 0) {
            EXPECT_EQ(end, operations::CopyEnd::Stopped);
            EXPECT_EQ(source.callsAfterStop, 0);
            EXPECT_EQ(waitingPumps, c.stopAfterWaits);  // it stopped at the first chance
            EXPECT_LT(written.size(), static_cast<size_t>(size));
            EXPECT_EQ(written, bytes.substr(static_cast<size_t>(pos), written.size()));
            continue;
        }
        EXPECT_EQ(end, operations::CopyEnd::Done);
        EXPECT_TRUE(written == bytes.substr(static_cast<size_t>(pos), static_cast<size_t>(size)));
        if (!c.cold) continue;  // a warm copy may still turn to the disk if a piece is slow
        EXPECT_TRUE(copier.FromDisk());
        // Fetched ahead by the copy, the image wants no read-ahead of the system's.
        EXPECT_EQ(source.pattern, image::BlockSource::ReadPattern::FetchedAhead);
        EXPECT_GE(source.fetched, size);
        EXPECT_GT(waitingPumps, size / operations::kCopyPiece);
    }
}

// A caller without an event loop streams: the same cold image is read behind the system's own
// read-ahead with only the next piece asked for ahead, never asked about, and a stop still ends
// the copy between pieces.
TEST(ExtractCopy, AStreamingCopyAsksOnlyForTheNextPieceAhead) {
    TempDir dir;
    const std::string bytes = Pattern(2 * operations::kStreamPiece + 777, 3);
    std::ofstream(dir / "image", std::ios::binary) << bytes;
    for (const auto& [pos, stop] :
         {std::pair<int64_t, bool>{2048, false}, {2048, true}, {65536, false}, {65536, true}}) {
        SCOPED_TRACE(std::to_string(pos) + (stop ? ", stopped" : ", whole"));
        const int64_t size = static_cast<int64_t>(bytes.size()) - pos - 100;
        ColdFileSource source(dir / "image");
        source.pattern = image::BlockSource::ReadPattern::FetchedAhead;
        fs::remove(dir / "out");
        base::UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out.IsOpen());
        int64_t progress = 0;
        operations::CopySteps steps;
        steps.Pump = [] {};
        steps.Stop = [&] { return stop && progress > 0; };
        steps.Progress = [&](int64_t copied) {
            EXPECT_LE(copied - progress, operations::kStreamPiece);
            progress = copied;
        };
        steps.TargetPath = (dir / "out").string();
        steps.EntryName = "game.bin";
        operations::ImageCopier copier(source, operations::CopyPace::Stream);
        const operations::CopyEnd end = copier.Copy(pos, size, out.Get(), steps);
        out.Reset();
        EXPECT_EQ(source.asked, 0);
        // The second piece, asked for while the first was copied.
        EXPECT_EQ(source.fetched, size - operations::kStreamPiece);
        EXPECT_EQ(source.pattern, image::BlockSource::ReadPattern::Sequential);
        EXPECT_FALSE(copier.FromDisk());
        const std::string written = ReadAll(dir / "out");
        EXPECT_EQ(end, stop ? operations::CopyEnd::Stopped : operations::CopyEnd::Done);
        EXPECT_EQ(written.size(), stop ? static_cast<size_t>(progress) : static_cast<size_t>(size));
        EXPECT_TRUE(written == bytes.substr(static_cast<size_t>(pos), written.size()));
    }
}

}  // namespace
}  // namespace pelta::testing

namespace pelta::testing {
namespace {

// A symbolic link planted at DEFAULT.XBE while its bytes are being written never receives the
// title: the file the copy wrote does.
TEST_F(ExtractFixture, ALinkPlantedAtTheXbeDuringItsCopyNeverReceivesTheTitle) {
    const fs::path target = dir.Path() / "outside.bin";
    const std::string outside = Xbe("Outside");
    { std::ofstream(target, std::ios::binary) << outside; }
    const size_t size = static_cast<size_t>(operations::kCopyPiece) + 700;
    // Its first piece is written, the rest waits until the link is in place.
    const std::shared_ptr<ReadGate> gate =
        LoadGated(TreeNode::Dir("", {TreeNode::File("DEFAULT.XBE", Xbe("Old", size))}),
                  "DEFAULT.XBE", operations::kCopyPiece);
    ui.titleChecked = true;
    ui.fields[form::Field::RenXBEEdit] = "New";
    const fs::path xbe = Temp() / "DEFAULT.XBE";
    const fs::path moved = dir.Path() / "moved.xbe";
    bool planted = false;
    ui.onPump = [&] {
        if (planted || !gate->Held()) return;
        fs::rename(xbe, moved);
        fs::create_symlink(target, xbe);
        planted = true;
        gate->Release();
    };
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    ASSERT_TRUE(planted);
    EXPECT_FALSE(gate->TimedOut());
    EXPECT_EQ(ReadAll(target), outside);
    EXPECT_EQ(fs::file_size(moved), size);
    EXPECT_EQ(TitleBytes(moved), std::string("N\0e\0w\0", 6) + std::string(74, '\0'));
}

// A title the field cannot hold is refused before the run starts: nothing is written.
TEST_F(ExtractFixture, ATitleOver40UnitsIsRefusedBeforeAnythingIsWritten) {
    LoadFile(TreeNode::Dir("", {TreeNode::File("DEFAULT.XBE", Xbe("Old"))}));
    ui.titleChecked = true;
    ui.fields[form::Field::RenXBEEdit] = std::string(39, 'x') + "\U0001F3AE";
    const std::string message = ExtractError();
    EXPECT_NE(message.find("at most 40 UTF-16 code units"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(Temp() / "DEFAULT.XBE"));
    EXPECT_FALSE(ui.enabled.contains(Control::Timer1));
    EXPECT_FALSE(session.ExtractRunning());
}

}  // namespace
}  // namespace pelta::testing
