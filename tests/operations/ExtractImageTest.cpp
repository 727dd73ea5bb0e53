#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ExtractTestFixture.h"
#include "base/Error.h"
#include "operations/CopyFile.h"
#include "support/ResourceCounters.h"

namespace pelta::testing {
namespace {

using form::Bar;
using form::Control;
using form::Text;
using operations::ExtractOutcome;
using operations::Mode;
using pack::TreeNode;

const std::string kAbortQuestion =
    "User aborted xISO operation.\rManually delete the files in Pelta temp dir (and on the Xbox)!";

// Root files, an empty file, an empty folder, nesting, a file of several copy pieces that
// does not end on a piece or sector boundary, and a Windows-1252 name.
TreeNode SampleTree() {
    return TreeNode::Dir(
        "",
        {
            TreeNode::File("readme.txt", "hello"),
            TreeNode::File("empty.bin", ""),
            TreeNode::File("caf\xE9.txt", "cp1252"),
            TreeNode::File("big.bin", Pattern(2 * operations::kCopyPiece + 12345, 1)),
            TreeNode::Dir("media",
                          {
                              TreeNode::File("intro.bik", Pattern(5000, 2)),
                              TreeNode::Dir("deeper", {TreeNode::File("x.dat", Pattern(3000, 3))}),
                              TreeNode::Dir("nothing"),
                          }),
        });
}

class ExtractRoundTrip : public ExtractFixture, public ::testing::WithParamInterface<SourceKind> {};

TEST_P(ExtractRoundTrip, LocalExtractionEqualsTheSourceTree) {
    const TreeNode tree = SampleTree();
    Load(tree, GetParam());
    int32_t maxCopyBuffer = 0;
    ui.onPump = [&] {
        if (session.Running == nullptr) return;
        maxCopyBuffer = std::max<int32_t>(maxCopyBuffer,
                                          static_cast<int32_t>(session.Running->CopyBufferBytes()));
    };

    // Each worker's buffer holds one piece at most.
    const int64_t buffers = operations::WritersFor(*session.ImageFile) * operations::kCopyPiece;

    EXPECT_EQ(Extract(), ExtractOutcome::Completed);

    ExpectTreeEquals(tree, Temp());
    EXPECT_EQ(ui.infos, std::vector<std::string>{"xISO image extracted."});
    EXPECT_EQ(ui.TextOf(Text::Status0), "Done!");
    EXPECT_EQ(ui.TextOf(Text::Label18), "Elapsed: ");
    EXPECT_EQ(ui.focused, Control::ExtractButton);
    EXPECT_FALSE(ui.enabled.at(Control::Timer1));
    EXPECT_TRUE(ui.enabled.at(Control::AbortButton));
    EXPECT_EQ(ui.bars[Bar::ProgressBar1].position, 0);
    EXPECT_EQ(ui.bars[Bar::ProgressBar3].position, 0);
    EXPECT_EQ(session.ImageFile, nullptr);
    EXPECT_FALSE(session.ExtractRunning());
    // Each file added exactly its size div 1024, whatever pieces it went in.
    EXPECT_EQ(ui.barAtInfo, KilobyteSum(tree));
    EXPECT_LE(maxCopyBuffer, buffers);
    EXPECT_NE(std::find(ui.history.begin(), ui.history.end(), "Creating dir media..."),
              ui.history.end());
    EXPECT_NE(std::find(ui.history.begin(), ui.history.end(), "Extracting readme.txt (5) bytes..."),
              ui.history.end());
}

INSTANTIATE_TEST_SUITE_P(Sources, ExtractRoundTrip,
                         ::testing::Values(SourceKind::File, SourceKind::Memory),
                         [](const auto& info) {
                             return info.param == SourceKind::File ? "File" : "Memory";
                         });

// The bar moves inside a file while a worker writes it, in the file's place among the others:
// held after its first piece, it shows the files before it and that piece.
TEST_F(ExtractFixture, TheBarMovesWithinAFileWhileAWorkerWritesIt) {
    const TreeNode tree = SampleTree();
    const std::shared_ptr<ReadGate> gate = LoadGated(tree, "big.bin", operations::kCopyPiece);
    const auto lastStarted = [&]() -> std::string {
        for (auto it = ui.history.rbegin(); it != ui.history.rend(); ++it)
            if (it->rfind("Extracting ", 0) == 0) return *it;
        return "";
    };
    int seen = 0;
    int32_t barHeld = -1;
    std::vector<std::string> historyHeld;
    ui.onPump = [&] {
        if (seen > 1 || !gate->Held() || lastStarted().rfind("Extracting big.bin (", 0) != 0)
            return;
        // The reports made after the pump that saw it held include the piece written.
        if (++seen < 2) return;
        barHeld = ui.bars[Bar::ProgressBar1].position;
        historyHeld = ui.history;
        gate->Release();
    };

    EXPECT_EQ(Extract(), ExtractOutcome::Completed);

    EXPECT_FALSE(gate->TimedOut());
    ASSERT_EQ(seen, 2);
    int64_t before = 0;
    for (const std::string& text : historyHeld) {
        if (text.rfind("Extracting big.bin (", 0) == 0) break;
        const size_t open = text.rfind(" (");
        if (text.rfind("Extracting ", 0) == 0 && open != std::string::npos)
            before += std::stoll(text.substr(open + 2)) / 1024;
    }
    EXPECT_EQ(barHeld, before + operations::kCopyPiece / 1024);
    EXPECT_EQ(ui.barAtInfo, KilobyteSum(tree));
    ExpectTreeEquals(tree, Temp());
}

TEST_F(ExtractFixture, ExtractAfterCompletionReopensTheImageAndOverwritesTheEarlierTree) {
    const TreeNode tree = SampleTree();
    LoadFile(tree);
    // Leftovers of an earlier run: longer files and a file where the image has one.
    fs::create_directories(Temp() / "media" / "deeper");
    { std::ofstream(Temp() / "readme.txt") << std::string(10000, 'o'); }
    { std::ofstream(Temp() / "media" / "deeper" / "x.dat") << "old"; }
    ASSERT_EQ(Extract(), ExtractOutcome::Completed);
    ExpectTreeEquals(tree, Temp());

    ASSERT_EQ(session.ImageFile, nullptr);
    fs::remove(Temp() / "big.bin");
    ui.infos.clear();
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    ExpectTreeEquals(tree, Temp());
    EXPECT_EQ(ui.infos.size(), 1u);
}

struct TitleCase {
    const char* name;
    bool checked;
    std::string text;
    std::string expected;  // the title then found in both DEFAULT.XBEs
};

TEST_F(ExtractFixture, TitleIsWrittenIntoEveryDefaultXbeWhenCheckedAndNotEmpty) {
    const std::array<TitleCase, 3> cases{{
        {"checked", true, "New", "New"},
        {"empty text", true, "", "Old"},
        {"unchecked", false, "New", "Old"},
    }};
    const TreeNode tree =
        TreeNode::Dir("", {
                              TreeNode::File("DEFAULT.XBE", Xbe("Old")),
                              TreeNode::File("other.xbe", Xbe("Old")),
                              TreeNode::Dir("bonus", {TreeNode::File("default.xbe", Xbe("Old"))}),
                          });
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoadFile(tree);
        ui.titleChecked = c.checked;
        ui.fields[form::Field::RenXBEEdit] = c.text;
        ASSERT_EQ(Extract(), ExtractOutcome::Completed);
        std::string expected(80, '\0');
        for (size_t i = 0; i < c.expected.size(); ++i) expected[2 * i] = c.expected[i];
        EXPECT_EQ(TitleBytes(Temp() / "DEFAULT.XBE"), expected);
        EXPECT_EQ(TitleBytes(Temp() / "bonus" / "default.xbe"), expected);
        EXPECT_EQ(ReadAll(Temp() / "other.xbe"), Xbe("Old"));
        // Only the title field changes.
        std::string renamed = ReadAll(Temp() / "DEFAULT.XBE");
        std::string original = Xbe("Old");
        renamed.replace(412, 80, 80, '\0');
        original.replace(412, 80, 80, '\0');
        EXPECT_EQ(renamed, original);
    }
}

struct AbortCase {
    const char* name;
    const char* victim;  // the file being written when Abort is clicked (its path in the image)
    bool ok;             // the answer to the abort box
};

// Each regular file below folder is whole: the bytes of the file at its place in node.
void ExpectOnlyWholeFiles(const TreeNode& node, const fs::path& folder) {
    for (const TreeNode& child : node.Children) {
        const fs::path path = folder / base::Cp1252ToUtf8(child.Name);
        if (!fs::exists(fs::symlink_status(path))) continue;
        SCOPED_TRACE(path.string());
        if (child.Folder) {
            ExpectOnlyWholeFiles(child, path);
        } else {
            EXPECT_TRUE(ReadAll(path) == child.Data);
        }
    }
}

// Abort clicked while a worker is in the middle of a file, inside a folder and on the root
// table's last entry, with either answer.
TEST_F(ExtractFixture, AbortDuringACopyShowsTheBoxOnceAndKeepsWhatEachAnswerKeeps) {
    const std::array<AbortCase, 4> cases{{
        {"sub-folder, OK", "sub/inner.bin", true},
        {"sub-folder, Cancel", "sub/inner.bin", false},
        {"last root entry, OK", "zzz.bin", true},
        {"last root entry, Cancel", "zzz.bin", false},
    }};
    const std::string big = Pattern(2 * operations::kCopyPiece + 5, 9);
    const TreeNode tree =
        TreeNode::Dir("", {
                              TreeNode::File("aaa.txt", "first"),
                              TreeNode::Dir("sub", {TreeNode::File("inner.bin", big),
                                                    TreeNode::File("later.txt", "later")}),
                              TreeNode::File("zzz.bin", big),
                          });
    for (const AbortCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Temp());
        ui.Reset();
        ui.mode = Mode::Local;
        // Its first piece is written, its second waits.
        const std::shared_ptr<ReadGate> gate = LoadGated(tree, c.victim, operations::kCopyPiece);
        const int descriptors = OpenDescriptors();
        ui.answers = {c.ok};
        const std::string victimName = fs::path(c.victim).filename().string();
        bool clicked = false;
        int pumpsAfterClick = 0;
        int pumpsHeld = 0;
        std::string statusAtClick;
        const auto shown = [&] {
            return ui.TextOf(Text::Status0).rfind("Extracting " + victimName, 0) == 0;
        };
        ui.onPump = [&] {
            if (clicked) {
                // The click pumps once itself; the pumps after it are the run's, while it waits
                // for the workers to finish their pieces.
                if (++pumpsAfterClick == 2) gate->Release();
            } else if (gate->Held() && (shown() || ++pumpsHeld > 500)) {
                // Held, the victim may still wait for the reports of the files before it (a
                // slow machine): the click comes once the window shows it, as a person's would.
                clicked = true;
                statusAtClick = ui.TextOf(Text::Status0);
                ui.view.Abort(session);
            }
        };

        EXPECT_EQ(Extract(), ExtractOutcome::Aborted);

        EXPECT_FALSE(gate->TimedOut());
        EXPECT_EQ(statusAtClick.rfind("Extracting " + victimName, 0), 0u) << statusAtClick;
        EXPECT_EQ(ui.questions, std::vector<std::string>{kAbortQuestion});
        EXPECT_TRUE(ui.infos.empty());
        EXPECT_EQ(ui.TextOf(Text::Status0), "Aborted.");
        EXPECT_EQ(ui.TextOf(Text::Status1), "Aborted.");
        EXPECT_EQ(ui.TextOf(Text::Label16), "Average speed: ");
        for (Bar bar : {Bar::ProgressBar1, Bar::ProgressBar2, Bar::ProgressBar3})
            EXPECT_EQ(ui.bars[bar].position, 0);
        EXPECT_FALSE(ui.enabled.at(Control::Timer1));
        EXPECT_FALSE(ui.enabled.at(Control::AbortButton));
        EXPECT_FALSE(session.ExtractRunning());
        EXPECT_NE(session.ImageFile, nullptr);
        // The reports stopped at the victim: nothing after it in walk order was told.
        const auto lastStarted =
            std::find_if(ui.history.rbegin(), ui.history.rend(),
                         [](const std::string& text) { return text.rfind("Extracting ", 0) == 0; });
        ASSERT_NE(lastStarted, ui.history.rend());
        EXPECT_EQ(lastStarted->rfind("Extracting " + victimName + " (", 0), 0u) << *lastStarted;
        EXPECT_NE(
            std::find(ui.history.begin(), ui.history.end(), "Extracting aaa.txt (5) bytes..."),
            ui.history.end());
        // The cut-short copy is gone; whatever else was written is whole (a file after the
        // victim in walk order may have been written by another worker).
        EXPECT_FALSE(fs::exists(Temp() / c.victim));
        ExpectOnlyWholeFiles(tree, Temp());
        EXPECT_TRUE(fs::exists(Temp() / "aaa.txt"));
        // Either answer leaves nothing of the run behind: its files and buffers went with it.
        EXPECT_EQ(OpenDescriptors(), descriptors);
        // Cancel only keeps Extract disabled (until the next mode choice).
        EXPECT_EQ(ui.enabled.at(Control::ExtractButton), c.ok);
        // The next Extract runs in full from the root.
        ui.onPump = nullptr;
        EXPECT_EQ(Extract(), ExtractOutcome::Completed);
        EXPECT_EQ(ui.questions.size(), 1u);
        ExpectTreeEquals(tree, Temp());
    }
}

TEST_F(ExtractFixture, ClosingTheWindowStopsTheRunWithoutTheAbortBox) {
    const TreeNode tree = SampleTree();
    const std::shared_ptr<ReadGate> gate = LoadGated(tree, "big.bin", operations::kCopyPiece);
    const int descriptors = OpenDescriptors();
    bool closed = false;
    ui.onPump = [&] {
        if (closed) {
            gate->Release();
        } else if (gate->Held()) {
            closed = true;
            operations::RequestClose(session);
        }
    };
    EXPECT_EQ(Extract(), ExtractOutcome::Aborted);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(gate->TimedOut());
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_FALSE(session.ExtractRunning());
    // The file being written when the window closed is not left cut short.
    EXPECT_FALSE(fs::exists(Temp() / "big.bin"));
    ExpectOnlyWholeFiles(tree, Temp());
}

TEST_F(ExtractFixture, ExtractAndLoadAreRefusedWhileAnExtractionRuns) {
    LoadFile(SampleTree());
    std::optional<ExtractOutcome> nested;
    bool loadRan = true;
    ui.onPump = [&] {
        if (nested) return;
        nested = Extract();
        loadRan = operations::LoadImage(session, ui.view, imagePath).has_value();
    };
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    EXPECT_EQ(nested, ExtractOutcome::Refused);
    EXPECT_FALSE(loadRan);
    ExpectTreeEquals(SampleTree(), Temp());
    EXPECT_EQ(ui.infos.size(), 1u);
}

// Abort stays enabled after a completion; a click on it then must not spoil the next run.
TEST_F(ExtractFixture, AnAbortRequestFromBeforeTheRunDoesNotStopIt) {
    LoadFile(SampleTree());
    ui.view.Abort(session);
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    ExpectTreeEquals(SampleTree(), Temp());
}

TEST_F(ExtractFixture, AbortClickDisablesBothButtonsAndPumps) {
    LoadFile(SampleTree());
    bool requested = false;
    bool clicked = false;
    ui.onPump = [&] {
        if (clicked || session.Running == nullptr) return;
        clicked = true;
        const int before = ui.pumps;
        ui.view.Abort(session);
        requested = session.Running->AbortRequested();
        EXPECT_EQ(ui.pumps, before + 1);
    };
    ui.answers = {false};
    EXPECT_EQ(Extract(), ExtractOutcome::Aborted);
    EXPECT_TRUE(requested);
    EXPECT_FALSE(ui.enabled.at(Control::ExtractButton));
    EXPECT_FALSE(ui.enabled.at(Control::AbortButton));
}

// Pelta mode's call points: folders entered, each finished file sent and then deleted locally,
// emptied folders removed on the way up, the wrap-up at the end.
class FakeConsole : public transfer::ConsoleSteps {
public:
    bool Connected() const override { return connected; }
    void Open(const transfer::ConsoleSettings&, std::function<bool()>) override {
        calls.push_back("open");
        connected = true;
    }
    void EnterFolder(std::string_view name) override {
        calls.push_back("cd " + std::string(name));
        if (onEnter) onEnter();
    }
    void SendFile(const fs::path& path, std::string_view name) override {
        calls.push_back("put " + std::string(name));
        sent[std::string(name)] = ReadAll(path);
        paths.push_back(path);
    }
    void SendBytes(std::unique_ptr<transfer::ByteSource> source, std::string_view name) override {
        calls.push_back("send " + std::string(name));
        std::string bytes(static_cast<size_t>(source->Size()), '\0');
        for (size_t at = 0; at < bytes.size();) {
            const size_t got = source->ReadAt(static_cast<int64_t>(at),
                                              std::as_writable_bytes(std::span(bytes).subspan(at)));
            if (got == 0) break;
            at += got;
        }
        sent[std::string(name)] = bytes;
    }
    void LeaveFolder() override { calls.push_back("up"); }
    void WrapUp(int64_t) override {
        calls.push_back("wrap-up");
        connected = false;
    }
    void Close() override {
        calls.push_back("close");
        connected = false;
    }
    const transfer::UploadProgress& Progress() const override { return progress; }

    bool connected = false;
    std::vector<std::string> calls;
    std::map<std::string, std::string> sent;
    std::vector<fs::path> paths;
    std::function<void()> onEnter;
    transfer::UploadProgress progress;
};

TEST_F(ExtractFixture, PeltaModeSendsEveryFileAndLeavesNoLocalCopy) {
    FakeConsole fake;
    console = &fake;
    ui.mode = Mode::Pelta;
    ui.titleChecked = true;
    ui.fields[form::Field::RenXBEEdit] = "Sent";
    LoadFile(TreeNode::Dir(
        "", {
                TreeNode::File("DEFAULT.XBE", Xbe("Old")),
                TreeNode::Dir("d", {TreeNode::File("f.txt", "f"), TreeNode::File("e.txt", "")}),
            }));
    // The result of an earlier Local run of the same image: a Pelta run leaves it as it is.
    fs::create_directories(Temp() / "d");
    { std::ofstream(Temp() / "d" / "mine.txt") << "mine"; }
    { std::ofstream(Temp() / "d" / "f.txt") << "local f"; }
    { std::ofstream(Temp() / "DEFAULT.XBE") << "local xbe"; }
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"open", "cd d", "put e.txt", "put f.txt", "up",
                                                    "put DEFAULT.XBE", "wrap-up"}));
    EXPECT_EQ(fake.sent["f.txt"], "f");
    EXPECT_EQ(fake.sent["DEFAULT.XBE"].substr(412, 8), std::string("S\0e\0n\0t\0", 8));
    EXPECT_TRUE(ui.infos.empty());
    EXPECT_EQ(ReadAll(Temp() / "d" / "f.txt"), "local f");
    EXPECT_EQ(ReadAll(Temp() / "d" / "mine.txt"), "mine");
    EXPECT_EQ(ReadAll(Temp() / "DEFAULT.XBE"), "local xbe");
    // Each copy went through a private folder beside temp/, gone with the run.
    ASSERT_EQ(fake.paths.size(), 3u);
    for (const fs::path& path : fake.paths) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(path.lexically_relative(Temp()).begin()->string(), "..");
        EXPECT_EQ(path.lexically_relative(session.ProgramFolder)
                      .begin()
                      ->string()
                      .rfind("pelta-staging-", 0),
                  0u);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_TRUE(StagingFolders(session.ProgramFolder).empty());
}

// Aborted, failed or complete, a Pelta run takes its staging folder with it.
TEST_F(ExtractFixture, PeltaStagingFolderGoesWhateverEndTheRunHas) {
    struct End {
        const char* name;
        std::function<void(FakeConsole&)> arrange;
    };
    const std::array<End, 3> ends{{
        {"aborted",
         [&](FakeConsole& c) { c.onEnter = [&] { operations::RequestAbort(session); }; }},
        {"failed",
         [](FakeConsole& c) { c.onEnter = [] { throw Error("the console went away"); }; }},
        {"completed", [](FakeConsole&) {}},
    }};
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        FakeConsole fake;
        console = &fake;
        ui.mode = Mode::Pelta;
        LoadFile(TreeNode::Dir(
            "", {TreeNode::File("a", "a"), TreeNode::Dir("d", {TreeNode::File("b", "b")})}));
        end.arrange(fake);
        try {
            Extract();
        } catch (const Error&) {
        }
        EXPECT_TRUE(StagingFolders(session.ProgramFolder).empty());
        EXPECT_TRUE(!fs::exists(Temp()) || fs::is_empty(Temp()));
    }
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The folders the program makes for itself (the window's temp folder and those above it, a
// staging folder and its parent) are this user's alone: they hold the user's game. The image's
// folders and a destination the user names get the umask.
TEST_F(ExtractFixture, FoldersTheRunMakesHaveTheirModes) {
    const mode_t savedMask = ::umask(022);
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::Dir("media", {TreeNode::Dir("deeper", {TreeNode::File("x", "x")})})});
    std::map<std::string, mode_t> modes;
    const auto note = [&](const std::string& name, const fs::path& folder) {
        modes[name] = ModeOf(folder);
    };

    // The window's Local run, its temp folder in a data folder not made yet.
    session.TempPath = dir / "data" / "xisopelta" / "temp";
    LoadFile(tree);
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    note("data folder", dir / "data");
    note("its program folder", dir / "data" / "xisopelta");
    note("temp", Temp());
    note("image folder", Temp() / "media");
    note("image folder below it", Temp() / "media" / "deeper");

    // A Pelta run whose staging folder's parent is missing.
    FakeConsole fake;
    console = &fake;
    ui.mode = Mode::Pelta;
    session.TempPath = dir / "other" / "xisopelta" / "temp";
    fake.onEnter = [&] {
        const std::vector<fs::path> staging = StagingFolders(dir / "other" / "xisopelta");
        ASSERT_EQ(staging.size(), 1u);
        note("staging", staging.front());
    };
    EXPECT_EQ(Extract(), ExtractOutcome::Completed);
    note("staging parent", dir / "other" / "xisopelta");

    // A destination the user names (the command line's -C), with a missing parent.
    operations::RunOptions mine;
    mine.Destination = dir / "mine" / "game";
    EXPECT_EQ(operations::RunExtraction(session, ui.view, mine), ExtractOutcome::Completed);
    note("named destination's parent", dir / "mine");
    note("named destination", dir / "mine" / "game");
    note("image folder in it", dir / "mine" / "game" / "media");
    ::umask(savedMask);

    const std::map<std::string, mode_t> expected = {
        {"data folder", 0700},
        {"its program folder", 0700},
        {"temp", 0700},
        {"image folder", 0755},
        {"image folder below it", 0755},
        {"staging", 0700},
        {"staging parent", 0700},
        {"named destination's parent", 0755},
        {"named destination", 0755},
        {"image folder in it", 0755},
    };
    EXPECT_EQ(modes, expected);
}

// An emptied folder that the system refuses to remove is not passed over in silence.
TEST_F(ExtractFixture, AFolderThatCannotBeRemovedStopsWithItsPathAndReason) {
    FakeConsole fake;
    console = &fake;
    ui.mode = Mode::Pelta;
    LoadFile(TreeNode::Dir("", {TreeNode::Dir("stuck")}));
    // The folder is made immutable as soon as the run has made it.
    fs::path stuck;
    int flags = 0;
    bool skipped = false;
    fake.onEnter = [&] {
        stuck = session.Running->WorkFolder();
        const base::UniqueFd folder(::open(stuck.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.IsOpen() || ::ioctl(folder.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
            skipped = true;
            return;
        }
        const int immutable = flags | FS_IMMUTABLE_FL;
        if (::ioctl(folder.Get(), FS_IOC_SETFLAGS, &immutable) != 0) skipped = true;
    };
    std::string message = "(no error)";
    try {
        Extract();
    } catch (const Error& e) {
        message = e.what();
    }
    if (!stuck.empty()) {
        const base::UniqueFd folder(::open(stuck.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.IsOpen()) ::ioctl(folder.Get(), FS_IOC_SETFLAGS, &flags);
    }
    if (skipped) GTEST_SKIP() << "cannot make a folder immutable here";
    ASSERT_FALSE(stuck.empty());
    EXPECT_EQ(message.rfind("Cannot remove folder " + stuck.string() + ": ", 0), 0u) << message;
}

}  // namespace
}  // namespace pelta::testing
