// Whole Pelta runs: the extraction's steps with the console transfer, against the scripted
// server and against a real FTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "image/FileSource.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/UploadImage.h"
#include "operations/XbeTitle.h"
#include "pack/ImageWriter.h"
#include "support/DamagedImages.h"
#include "support/PeltaFixture.h"
#include "support/PyFtpServer.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using form::Field;
using pack::TreeNode;

// The folder holds exactly node's children, byte for byte.
void ExpectTree(const TreeNode& node, const fs::path& folder) {
    std::set<std::string> expected, actual;
    for (const TreeNode& child : node.Children) {
        expected.insert(child.Name);
        SCOPED_TRACE((folder / child.Name).string());
        if (child.Folder) {
            ASSERT_TRUE(fs::is_directory(folder / child.Name));
            ExpectTree(child, folder / child.Name);
        } else {
            EXPECT_TRUE(ReadAll(folder / child.Name) == child.Data);
        }
    }
    for (const auto& entry : fs::directory_iterator(folder))
        actual.insert(entry.path().filename().string());
    EXPECT_EQ(actual, expected);
}

// A loaded image and its Pelta run, the console's folders settling for 10 ms.
template <class Ui = RecordingFrontend>
struct RunFixture : PeltaFixture<Ui> {
    RunFixture(const TreeNode& tree, uint16_t port) : PeltaFixture<Ui>(port) {
        this->console.SetFolderPause(std::chrono::milliseconds(10));
        this->Load(tree);
    }
};

// What the window adds to a refused game folder.
const std::string kLeftFolderHint =
    "If it is left from an earlier run (an Abort or a failure leaves it): delete it on the "
    "console, choose another Game dir name, or finish that upload with xisopelta-cli upload "
    "--resume.";

std::vector<std::string> After(const std::vector<std::string>& lines, const std::string& marker) {
    auto at = std::find(lines.begin(), lines.end(), marker);
    return at == lines.end() ? std::vector<std::string>{}
                             : std::vector<std::string>(at + 1, lines.end());
}

TEST(PeltaRun, ImageWithoutFoldersStoresIntoTheGameFolder) {
    ScriptedFtpServer server;
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("a.bin", Pattern(3000, 1)), TreeNode::File("b c.bin", Pattern(5, 2))});
    RunFixture f(tree, server.Port());
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    std::vector<std::string> after = After(server.Lines(), "PWD");
    std::vector<std::string> stores;
    for (const std::string& line : after) {
        if (line.rfind("STOR ", 0) == 0)
            stores.push_back(line);
        else
            EXPECT_EQ(line.rfind("PORT ", 0), 0u) << line;  // no MKD, CWD or CDUP
    }
    std::sort(stores.begin(), stores.end());
    EXPECT_EQ(stores, (std::vector<std::string>{"STOR a.bin", "STOR b c.bin"}));
    EXPECT_EQ(server.Files().at("/My Game/a.bin"), Pattern(3000, 1));
    EXPECT_EQ(f.ui.infos, std::vector<std::string>{"xISO image PeltaRED!"});
    EXPECT_FALSE(f.console.Connected());
    EXPECT_TRUE(f.TempIsEmpty());
}

// Aborting right when a folder was made locally: the console never hears of that folder.
struct AbortAtFolderUi : RecordingFrontend {
    operations::Session* session = nullptr;
    void Repaint(form::Text t) override {
        RecordingFrontend::Repaint(t);
        if (t == form::Text::Status0 && texts[t].rfind("Creating dir", 0) == 0)
            operations::RequestAbort(*session);
    }
};

TEST(PeltaRun, FolderMetWhileAbortIsRequestedIsNotMadeOnTheConsole) {
    ScriptedFtpServer server;
    const TreeNode tree = TreeNode::Dir("", {TreeNode::Dir("sub", {TreeNode::File("x", "xyz")})});
    RunFixture<AbortAtFolderUi> f(tree, server.Port());
    f.ui.session = &f.session;
    f.ui.fields[Field::XboxDirEdit] = "G";
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Aborted);
    EXPECT_TRUE(After(server.Lines(), "PWD").empty());
    EXPECT_FALSE(f.console.Connected());
}

// Once 64 KiB of the file have gone out, asks the run to stop (Abort, or closing the window) and
// notes when.
template <class Fixture>
void StopOnceSending(Fixture& f, bool byClose, std::chrono::steady_clock::time_point& asked) {
    f.ui.onPump = [&f, byClose, &asked] {
        if (asked != std::chrono::steady_clock::time_point{} ||
            f.ui.bars[form::Bar::ProgressBar2].position < 64)
            return;
        asked = std::chrono::steady_clock::now();
        if (byClose)
            operations::RequestClose(f.session);
        else
            f.ui.view.Abort(f.session);
    };
}

struct StopCase {
    const char* name;
    ScriptedFtpServer::Store store;
    bool silentDele;  // the server leaves DELE unanswered too
    bool byClose;     // the window is closed (answered yes) instead of Abort
};

// Abort or close in the middle of a large file on a slow console: the data connection is
// reset, the cut-short file deleted, and the run ends within about a second instead of when
// the file would have gone, also when the console answers nothing after the cut.
TEST(PeltaRun, StopInTheMiddleOfAFileActsAtOnceAndDeletesTheFile) {
    const std::array<StopCase, 4> cases{{
        {"abort, console answers 426", ScriptedFtpServer::Store::Slow, false, false},
        {"close, console answers 426", ScriptedFtpServer::Store::Slow, false, true},
        {"abort, console silent after the cut", ScriptedFtpServer::Store::SlowThenSilent, true,
         false},
        {"close, console silent after the cut", ScriptedFtpServer::Store::SlowThenSilent, true,
         true},
    }};
    // About 40 s at the console's pace.
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("big.bin", Pattern(8 << 20, 7)), TreeNode::File("next.bin", "next")});
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        script.StoreMode = c.store;
        if (c.silentDele) script.Replies["DELE"] = "<silent>";
        ScriptedFtpServer server(script);
        RunFixture f(tree, server.Port());
        std::chrono::steady_clock::time_point asked{};
        StopOnceSending(f, c.byClose, asked);
        EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Aborted);
        ASSERT_NE(asked, std::chrono::steady_clock::time_point{});
        // A generous bound: the point is a second or so, not the file's forty.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        const std::vector<std::string> lines = After(server.Lines(), "STOR big.bin");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DELE big.bin"), lines.end());
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "STOR next.bin"), lines.end());
        if (!c.silentDele) {
            EXPECT_EQ(server.Files().count("/My Game/big.bin"), 0u);
        }
        EXPECT_EQ(f.ui.questions.size(), c.byClose ? 0u : 1u);
        EXPECT_EQ(f.ui.TextOf(form::Text::Status0), "Aborted.");
        EXPECT_FALSE(f.console.Connected());
        EXPECT_EQ(f.console.Progress().FilesSent(), 0);
        EXPECT_TRUE(f.TempIsEmpty());
        EXPECT_TRUE(StagingFolders(f.session.ProgramFolder).empty());
    }
}

// The same against a real server that takes 64 KB/s: nothing of the file stays on it.
TEST(PeltaRun, AbortInTheMiddleOfAFileLeavesNothingOnARealServer) {
    if (!PyFtpServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
    TempDir root;
    PyFtpServer server(root.Path(), 64 * 1024);
    ASSERT_NE(server.Port(), 0);
    const TreeNode tree = TreeNode::Dir("", {TreeNode::File("big.bin", Pattern(4 << 20, 8))});
    RunFixture f(tree, server.Port());
    std::chrono::steady_clock::time_point asked{};
    StopOnceSending(f, false, asked);
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Aborted);
    ASSERT_NE(asked, std::chrono::steady_clock::time_point{});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(fs::is_directory(root / "My Game"));
    EXPECT_FALSE(fs::exists(root / "My Game" / "big.bin"));
}

// What a user meets after an Abort: the game folder stays on the console, so the next Extract is
// refused with a message that says how to go on; once the folder is deleted, Extract works.
TEST(PeltaRun, AfterAnAbortTheNextExtractSaysHowToGoOnAndTheOneAfterItWorks) {
    if (!PyFtpServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
    TempDir root;
    PyFtpServer server(root.Path());
    ASSERT_NE(server.Port(), 0);
    const TreeNode tree = TreeNode::Dir("", {TreeNode::File("big.bin", Pattern(4 << 20, 8))});
    RunFixture f(tree, server.Port());
    std::chrono::steady_clock::time_point asked{};
    StopOnceSending(f, false, asked);
    ASSERT_EQ(f.Extract(), operations::ExtractOutcome::Aborted);
    f.ui.onPump = nullptr;
    ASSERT_TRUE(fs::is_directory(root / "My Game"));

    const std::string error = ErrorOf([&] { f.Extract(); });
    const std::string named = "\n(game folder \"My Game\" in \"/\")\n" + kLeftFolderHint;
    ASSERT_GT(error.size(), named.size());
    EXPECT_EQ(error.substr(error.size() - named.size()), named) << error;
    EXPECT_FALSE(f.console.Connected());

    fs::remove_all(root / "My Game");
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    EXPECT_EQ(ReadAll(root / "My Game" / "big.bin"), tree.Children[0].Data);
}

// However a run ends after the log-in (a refusal at any step, a local failure), it closes its
// connection: the next Extract connects afresh instead of failing with "Already connected.".
TEST(PeltaRun, AFailedRunClosesItsConnectionAndTheNextRunConnectsAfresh) {
    struct Case {
        const char* name;
        const char* verb;
        std::deque<std::string> replies;  // the first replies to verb; later ones are normal
        std::string error;
        const char* lastLine;  // the command the failed run ended at
    };
    const std::array cases = {
        Case{"game folder refused",
             "MKD",
             {"550 File exists."},
             "File exists.\n(game folder \"My Game\" in \"/\")\n" + kLeftFolderHint,
             "MKD My Game"},
        Case{"folder refused", "MKD", {"257 made", "550 No room."}, "No room.\n", "MKD sub"},
        Case{"store refused",
             "STOR",
             {"553 Could not create file."},
             "Could not create file.\n",
             "STOR x"},
        // The walk goes no further: z.bin, after the folder, is never sent.
        Case{"CDUP refused", "CDUP", {"550 Cannot go up."}, "Cannot go up.\n", "CDUP"},
    };
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::Dir("sub", {TreeNode::File("x", "xyz")}), TreeNode::File("z.bin", "zz")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        script.FirstReplies[c.verb] = c.replies;
        ScriptedFtpServer server(script);
        RunFixture f(tree, server.Port());
        EXPECT_EQ(ErrorOf([&] { f.Extract(); }), c.error);
        EXPECT_EQ(server.Lines().back(), c.lastLine);
        EXPECT_FALSE(f.console.Connected());
        EXPECT_TRUE(f.ui.infos.empty());

        EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
        EXPECT_EQ(f.ui.infos, std::vector<std::string>{"xISO image PeltaRED!"});
        EXPECT_EQ(server.Connections(), 2);
        EXPECT_EQ(server.Files().at("/My Game/z.bin"), "zz");
    }
}

TEST(PeltaRun, ALocalFailureWhileConnectedClosesTheConnection) {
    ScriptedFtpServer server;
    const damaged::Case& cut = damaged::Cases()[1];
    ASSERT_EQ(std::string(cut.Name), "cut short inside a file's data");
    RunFixture f(TreeNode::Dir(""), server.Port());
    WriteBytes(f.dir / "cut.iso", damaged::Build(cut));
    f.Load(f.dir / "cut.iso");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::string error = ErrorOf([&] { f.Extract(); });
        EXPECT_NE(error.find(cut.Message), std::string::npos) << error;
        EXPECT_FALSE(f.console.Connected());
        EXPECT_EQ(server.Connections(), run);
    }
}

TEST(PeltaRun, LocalRunAfterAFailedPeltaRunSendsNothingToTheConsole) {
    ScriptedFtpServer::Script script;
    script.Replies["STOR"] = "553 Could not create file.";
    ScriptedFtpServer server(script);
    const TreeNode tree = TreeNode::Dir("", {TreeNode::Dir("sub", {TreeNode::File("x", "xyz")})});
    RunFixture f(tree, server.Port());
    EXPECT_THROW(f.Extract(), Error);
    const std::vector<std::string> failed = server.Lines();

    f.ui.mode = operations::Mode::Local;
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    EXPECT_EQ(server.Lines(), failed);
}

// The wrap-up is decided by the run itself: a run that sends nothing (an image of empty
// folders) after one that sent files still wraps up and closes.
TEST(PeltaRun, ARunOfOnlyEmptyFoldersAfterOneWithFilesWrapsUp) {
    ScriptedFtpServer server;
    RunFixture f(TreeNode::Dir("", {TreeNode::File("a.bin", Pattern(3000, 1))}), server.Port());
    ASSERT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    ASSERT_EQ(f.ui.infos, std::vector<std::string>{"xISO image PeltaRED!"});

    f.Load(TreeNode::Dir("", {TreeNode::Dir("A"), TreeNode::Dir("B", {TreeNode::Dir("C")})}));
    ASSERT_EQ(f.session.TotalSize, 0);
    f.ui.infos.clear();
    f.ui.enabled.clear();
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    EXPECT_EQ(f.ui.infos, std::vector<std::string>{"xISO image PeltaRED!"});
    EXPECT_EQ(f.ui.enabled.at(form::Control::Timer1), false);
    EXPECT_TRUE(f.console.Progress().WrappedUp());
    EXPECT_FALSE(f.console.Connected());

    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    EXPECT_EQ(server.Connections(), 3);
}

TEST(PeltaRun, RealServerGetsExactlyTheImageTree) {
    if (!PyFtpServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
    TempDir root;
    PyFtpServer server(root.Path());
    ASSERT_NE(server.Port(), 0);

    TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("DEFAULT.XBE", Xbe("Old")), TreeNode::File("empty.txt", ""),
             TreeNode::Dir("Saves", {TreeNode::File("slot 1.bin", Pattern(70'000, 3)),
                                     TreeNode::Dir("deep", {TreeNode::File("x", "0123456789"),
                                                            TreeNode::File("nil", "")})}),
             TreeNode::Dir("Empty Folder"),
             TreeNode::Dir("media", {TreeNode::File("default.xbe", Xbe("Old")),
                                     TreeNode::File("big.bin", Pattern(300'000, 4))})});
    RunFixture f(tree, server.Port());
    f.ui.titleChecked = true;
    f.ui.fields[Field::RenXBEEdit] = "New Title";
    EXPECT_EQ(f.Extract(), operations::ExtractOutcome::Completed);
    EXPECT_EQ(f.ui.infos, std::vector<std::string>{"xISO image PeltaRED!"});
    EXPECT_TRUE(f.console.Progress().WrappedUp());
    EXPECT_EQ(f.console.Progress().BytesSent(), f.session.TotalSize);

    // What the console should hold: the same tree, every DEFAULT.XBE with the new title.
    const fs::path renamed = f.dir / "renamed.xbe";
    std::ofstream(renamed, std::ios::binary) << Xbe("Old");
    operations::WriteXbeTitle(renamed, "New Title");
    ASSERT_NE(ReadAll(renamed), Xbe("Old"));
    tree.Children[0].Data = ReadAll(renamed);
    tree.Children[4].Children[0].Data = ReadAll(renamed);
    ASSERT_TRUE(fs::is_directory(root / "My Game"));
    ExpectTree(tree, root / "My Game");
    EXPECT_TRUE(f.TempIsEmpty());
}

// The command line's upload with --no-verify --folder-pause 250 speaks the window's
// conversation, line for line (ports aside).
TEST(PeltaRun, StreamedUploadWithoutVerifyAndWithThePauseSpeaksTheWindowsConversation) {
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("DEFAULT.XBE", Xbe("Old")), TreeNode::File("empty", ""),
             TreeNode::Dir("Saves", {TreeNode::File("slot.bin", Pattern(70'000, 3))})});
    auto withoutPorts = [](std::vector<std::string> lines) {
        for (std::string& line : lines) {
            if (line.rfind("PORT ", 0) == 0) line = "PORT";
        }
        return lines;
    };
    ScriptedFtpServer window;
    RunFixture f(tree, window.Port());
    f.console.SetFolderPause(std::chrono::milliseconds(250));
    ASSERT_EQ(f.Extract(), operations::ExtractOutcome::Completed);

    ScriptedFtpServer command;
    transfer::ConsoleTransfer console(f.ui.view, command.Port());
    transfer::UploadChoices choices;
    choices.NameExistingFolder = true;  // as the command sets it; it speaks only on a refusal
    console.SetChoices(choices);
    console.SetFolderPause(std::chrono::milliseconds(250));
    operations::RunOptions options;
    options.Mode = operations::Mode::Pelta;
    options.Console = f.ui.view.FieldSettings();
    f.session.ImageFile = image::FileSource::Open(f.dir / "game.iso");
    ASSERT_EQ(operations::UploadImage(f.session, f.ui.view,
                                      {options, operations::UploadSource::Streamed}, console)
                  .Status,
              operations::UploadStatus::Uploaded);
    EXPECT_EQ(withoutPorts(command.Lines()), withoutPorts(window.Lines()));
    EXPECT_EQ(command.Files(), window.Files());
}

}  // namespace
}  // namespace pelta::testing
