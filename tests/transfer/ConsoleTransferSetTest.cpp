// The command line's upload over several connections at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "image/FileSource.h"
#include "operations/UploadImage.h"
#include "operations/XbeTitle.h"
#include "pack/ImageWriter.h"
#include "support/PyFtpServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransferSet.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pack::TreeNode;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

struct SetObserver : operations::RunObserver {
    void Pump() override {
        if (onPump) onPump();
    }
    void ConsoleUploaded() override { ++uploaded; }
    void ConsoleNote(std::string_view text) override { notes.emplace_back(text); }
    int uploaded = 0;
    Lines notes;
    std::function<void()> onPump;
};

// Folders and files of unique names, so that the log tells which MKD made a file's folder.
TreeNode GameTree() {
    std::vector<TreeNode> root = {TreeNode::File("DEFAULT.XBE", Xbe("Old")),
                                  TreeNode::File("empty", "")};
    for (int d = 0; d < 3; ++d) {
        std::vector<TreeNode> files;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "f" + std::to_string(d) + std::to_string(i);
            files.push_back(TreeNode::File(name, Pattern(1000 + 40'000 * i, d * 10 + i)));
        }
        files.push_back(TreeNode::Dir("inner" + std::to_string(d),
                                      {TreeNode::File("x" + std::to_string(d), "0123456789")}));
        root.push_back(TreeNode::Dir("dir" + std::to_string(d), std::move(files)));
    }
    return TreeNode::Dir("", std::move(root));
}

// Every file of the tree by its path under the game folder G.
void Expected(const TreeNode& node, const std::string& path, Files& out) {
    for (const TreeNode& child : node.Children) {
        const std::string at = path + "/" + child.Name;
        if (child.Folder)
            Expected(child, at, out);
        else
            out[at] = child.Data;
    }
}

struct SetFixture {
    explicit SetFixture(int connections, ScriptedFtpServer::Script script = {})
        : server(std::move(script)) {
        transfer::FtpOptions ftp;
        ftp.ReplyTimeout = 3000ms;
        ftp.DataTimeout = 3000ms;
        console =
            std::make_unique<transfer::ConsoleTransferSet>(ui, server.Port(), ftp, connections);
        console->SetFolderPause(0ms);
        transfer::UploadChoices choices;
        choices.Verify = true;
        console->SetChoices(choices);
        options.Mode = operations::Mode::Pelta;
        options.Console = {"127.0.0.1", "xbox", "s3cret", "/", "G"};
    }
    void Load(const TreeNode& tree) {
        pack::WriteImageFile(tree, dir / "game.iso");
        session.ImageFile = image::FileSource::Open(dir / "game.iso");
        session.TotalSize = TotalOf(tree);
        Expected(tree, "/G", expected);
    }
    static int64_t TotalOf(const TreeNode& node) {
        int64_t total = static_cast<int64_t>(node.Data.size());
        for (const TreeNode& child : node.Children) total += TotalOf(child);
        return total;
    }
    operations::UploadResult Run() {
        return operations::UploadImage(session, ui, {options, operations::UploadSource::Streamed},
                                       *console);
    }
    // Every file on the server is whole: a cut one was deleted.
    void ExpectOnlyWholeFiles() const {
        for (const auto& [path, bytes] : server.Files()) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(expected.count(path));
            EXPECT_TRUE(expected.at(path) == bytes) << bytes.size() << " bytes";
        }
    }

    TempDir dir;
    ScriptedFtpServer server;
    SetObserver ui;
    operations::Session session;
    operations::RunOptions options;
    std::unique_ptr<transfer::ConsoleTransferSet> console;
    Files expected;
};

size_t Count(const Lines& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

// Under every number of connections the tree arrives whole, each file in its folder, each
// folder made once and before any file of it is stored, the title laid over DEFAULT.XBE and
// each file verified.
TEST(ConsoleTransferSet, TheTreeArrivesWholeUnderEveryNumberOfConnections) {
    for (const int connections : {1, 2, 3, 8}) {
        SCOPED_TRACE(connections);
        SetFixture f(connections);
        f.Load(GameTree());
        f.options.Title = "New Title";
        {
            std::ofstream(f.dir / "a.xbe", std::ios::binary) << Xbe("Old");
            operations::WriteXbeTitle(f.dir / "a.xbe", "New Title");
            f.expected["/G/DEFAULT.XBE"] = ReadAll(f.dir / "a.xbe");
        }
        const operations::UploadResult result = f.Run();
        EXPECT_EQ(result.Status, operations::UploadStatus::Uploaded) << result.Reason;
        EXPECT_EQ(result.BytesSent, f.session.TotalSize);
        EXPECT_EQ(result.FilesSent, static_cast<int64_t>(f.expected.size()));
        EXPECT_EQ(f.ui.uploaded, 1);
        EXPECT_TRUE(f.ui.notes.empty());
        EXPECT_FALSE(f.console->Connected());
        EXPECT_EQ(f.server.Files(), f.expected);
        EXPECT_EQ(f.server.Connections(), connections);

        const Lines lines = f.server.Lines();
        EXPECT_EQ(Count(lines, "SIZE "), f.expected.size());
        EXPECT_EQ(Count(lines, "MKD "), 7u);  // G, three folders and their inner ones
        for (const auto& [path, bytes] : f.expected) {
            SCOPED_TRACE(path);
            const std::string name = path.substr(path.rfind('/') + 1);
            const auto store = std::find(lines.begin(), lines.end(), "STOR " + name);
            ASSERT_NE(store, lines.end());
            // Its own folder's MKD came first.
            const std::string folder = path.substr(0, path.rfind('/'));
            const std::string made = "MKD " + folder.substr(folder.rfind('/') + 1);
            EXPECT_LT(std::find(lines.begin(), lines.end(), made), store);
        }
    }
}

// A resumed upload skips each whole file on whichever connection meets it, and sends the rest.
TEST(ConsoleTransferSet, ResumeSkipsWholeFilesAndSendsTheRest) {
    ScriptedFtpServer::Script script;
    script.Replies["MKD"] = "550 File exists";
    script.Existing = {{"/G/dir0/f00", Pattern(1000, 0)},
                       {"/G/dir1/f11", "short"},
                       {"/G/dir2/inner2/x2", "0123456789"}};
    SetFixture f(3, script);
    transfer::UploadChoices choices;
    choices.Verify = true;
    choices.Resume = true;
    f.console->SetChoices(choices);
    f.Load(GameTree());
    const operations::UploadResult result = f.Run();
    EXPECT_EQ(result.Status, operations::UploadStatus::Uploaded) << result.Reason;
    EXPECT_EQ(result.FilesSkipped, 2);
    EXPECT_EQ(result.BytesSkipped, 1010);
    EXPECT_EQ(result.FilesSent, static_cast<int64_t>(f.expected.size()) - 2);
    EXPECT_EQ(f.server.Files(), f.expected);
    const Lines lines = f.server.Lines();
    EXPECT_EQ(Count(lines, "STOR f00"), 0u);
    EXPECT_EQ(Count(lines, "STOR x2"), 0u);
    EXPECT_EQ(Count(lines, "STOR f11"), 1u);
}

// A console that takes one session, however it turns the others away: the upload goes on over
// the one, says so once, and the tree arrives whole.
TEST(ConsoleTransferSet, AConsoleTakingOneSessionGetsTheTreeOverIt) {
    using Busy = ScriptedFtpServer::Script::Busy;
    struct Case {
        const char* name;
        Busy busy;
    };
    constexpr std::array<Case, 3> kCases = {
        {{"421", Busy::Greeting421}, {"530", Busy::Login530}, {"closed", Busy::CloseAtOnce}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        script.MaxSessions = 1;
        script.WhenBusy = c.busy;
        SetFixture f(3, script);
        f.Load(GameTree());
        const operations::UploadResult result = f.Run();
        EXPECT_EQ(result.Status, operations::UploadStatus::Uploaded) << result.Reason;
        EXPECT_EQ(f.server.Files(), f.expected);
        EXPECT_EQ(f.console->Accepted(), 1);
        ASSERT_EQ(f.ui.notes.size(), 1u);
        EXPECT_EQ(f.ui.notes.front().rfind("The console took 1 of 3 connections (", 0), 0u)
            << f.ui.notes.front();
        EXPECT_NE(f.ui.notes.front().find("; the upload goes on over one."), std::string::npos);
    }
}

// Files taken slowly by the console, so that every connection is in the middle of one; size
// more than the kernel's buffers hold keeps each under way until the console has it.
TreeNode SlowTree(size_t size) {
    std::vector<TreeNode> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(TreeNode::File("big" + std::to_string(i), Pattern(size, i)));
    return TreeNode::Dir("", {TreeNode::Dir("d", std::move(files))});
}

// A failure on the second connection in the middle of its file stops the others, whose files
// are cut short and deleted on their own connections; the run fails with that failure.
TEST(ConsoleTransferSet, AFailureOnOneConnectionStopsAllAndLeavesNothingCut) {
    ScriptedFtpServer::Script script;
    script.StoreMode = ScriptedFtpServer::Store::Slow;
    script.SessionStoreMode[2] = ScriptedFtpServer::Store::Abort426Midway;
    SetFixture f(3, script);
    f.Load(SlowTree(1 << 20));
    const operations::UploadResult result = f.Run();
    EXPECT_EQ(result.Status, operations::UploadStatus::Failed);
    EXPECT_EQ(result.Reason.rfind("The console broke off the store of \"big", 0), 0u)
        << result.Reason;
    EXPECT_FALSE(f.console->Connected());
    EXPECT_EQ(f.ui.uploaded, 0);
    f.ExpectOnlyWholeFiles();
    // Each other connection that had begun a file (none of them can finish one before the
    // failure) deleted it on its own connection.
    size_t cut = 0;
    for (const int session : {1, 3}) {
        const Lines lines = f.server.SessionLines(session);
        const auto store = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
            return line.rfind("STOR ", 0) == 0;
        });
        if (store == lines.rend()) continue;
        ++cut;
        EXPECT_NE(std::find(store.base(), lines.end(), "DELE " + store->substr(5)), lines.end())
            << *store << " on session " << session;
    }
    EXPECT_GE(cut, 1u);
    EXPECT_EQ(Count(f.server.SessionLines(2), "DELE"), 0u);
    EXPECT_EQ(result.FilesSent, 0);
}

// An abort request in the middle of the files stops every connection: each file under way is
// deleted on its connection, nothing after is sent, and the run is interrupted.
TEST(ConsoleTransferSet, AStopLeavesNothingCutOnTheConsole) {
    ScriptedFtpServer::Script script;
    script.StoreMode = ScriptedFtpServer::Store::Slow;
    SetFixture f(3, script);
    f.Load(SlowTree(1 << 20));
    // Once every connection has begun its file (which the console takes for seconds).
    f.ui.onPump = [&] {
        if (Count(f.server.Lines(), "STOR ") == 3) operations::RequestAbort(f.session);
    };
    const operations::UploadResult result = f.Run();
    EXPECT_EQ(result.Status, operations::UploadStatus::Interrupted) << result.Reason;
    EXPECT_FALSE(f.console->Connected());
    EXPECT_FALSE(f.session.ExtractRunning());
    f.ExpectOnlyWholeFiles();
    EXPECT_TRUE(f.server.Files().empty());
    const Lines lines = f.server.Lines();
    EXPECT_EQ(Count(lines, "DELE big"), 3u);
    EXPECT_EQ(Count(lines, "STOR big"), 3u);
    EXPECT_EQ(result.FilesSent, 0);
}

// A real server with several sessions (pyftpdlib), active and passive.
TEST(ConsoleTransferSet, APyftpdlibServerGetsTheTreeOverThreeConnections) {
    if (!PyFtpServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TempDir root;
        PyFtpServer server(root.Path());
        ASSERT_NE(server.Port(), 0);
        SetObserver ui;
        transfer::FtpOptions ftp;
        ftp.Passive = passive;
        transfer::ConsoleTransferSet console(ui, server.Port(), ftp, 3);
        console.SetFolderPause(0ms);
        transfer::UploadChoices choices;
        choices.Verify = true;
        console.SetChoices(choices);
        TempDir dir;
        const TreeNode tree = GameTree();
        pack::WriteImageFile(tree, dir.Path() / "game.iso");
        operations::Session session;
        session.ImageFile = image::FileSource::Open(dir.Path() / "game.iso");
        session.TotalSize = SetFixture::TotalOf(tree);
        operations::RunOptions options;
        options.Mode = operations::Mode::Pelta;
        options.Console = {"127.0.0.1", "xbox", "xbox", "/", "G"};
        const operations::UploadResult result = operations::UploadImage(
            session, ui, {options, operations::UploadSource::Streamed}, console);
        EXPECT_EQ(result.Status, operations::UploadStatus::Uploaded) << result.Reason;
        EXPECT_EQ(console.Accepted(), 3);
        Files expected;
        Expected(tree, "", expected);
        for (const auto& [path, bytes] : expected) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(ReadAll(root.Path() / "G" / path.substr(1)) == bytes);
        }
    }
}

}  // namespace
}  // namespace pelta::testing
