// The command line's upload: each file straight from the image into the data connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "operations/UploadImage.h"
#include "operations/XbeTitle.h"
#include "pack/ImageWriter.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pack::TreeNode;
using Lines = std::vector<std::string>;

// Counts the end-of-run callbacks, so a test can tell a finished upload from one that failed or
// was stopped. SendAdvanced does nothing until a test sets onAdvanced. The hook then runs from
// inside the upload, which lets a test act while a file is still on its way.
struct CountingObserver : operations::RunObserver {
    void ConsoleUploaded() override { ++uploaded; }
    void RunCompleted(operations::Mode) override { ++completed; }
    void SendAdvanced(const transfer::SendFigures& figures) override {
        if (onAdvanced) onAdvanced(figures);
    }
    int uploaded = 0;
    int completed = 0;
    std::function<void(const transfer::SendFigures&)> onAdvanced;
};

// Five files chosen for their edges: an empty one, one of 300,000 bytes, one two folders down, and
// two whose names differ only in case, both of which must get the new title. Saves is listed
// before media although the walk visits media first, so the order of sending can't simply be the
// order given here.
TreeNode GameTree() {
    return TreeNode::Dir(
        "", {TreeNode::File("DEFAULT.XBE", Xbe("Old")), TreeNode::File("empty", ""),
             TreeNode::Dir("Saves", {TreeNode::File("big.bin", Pattern(300'000, 4)),
                                     TreeNode::Dir("deep", {TreeNode::File("x", "0123456789")})}),
             TreeNode::Dir("media", {TreeNode::File("default.xbe", Xbe("Old", 100'000))})});
}

// The XBE as the window's extraction leaves it after the title change.
std::string Renamed(const std::string& xbe, const fs::path& scratch) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // WriteXbeTitle opens the same path.
    std::ofstream(scratch, std::ios::binary | std::ios::trunc) << xbe;
    operations::WriteXbeTitle(scratch, "New Title");
    return ReadAll(scratch);
}

// Runs UploadImage against a scripted server without a window. A test loads an image, adjusts
// options or ui, then calls Run, which reads them as they stand at that moment.
struct StreamFixture {
    explicit StreamFixture(ScriptedFtpServer::Script script = {}) : server(std::move(script)) {
        transfer::FtpOptions ftp;
        ftp.ReplyTimeout = 2000ms;
        ftp.DataTimeout = 2000ms;
        console = std::make_unique<transfer::ConsoleTransfer>(ui, server.Port(), ftp);
        console->SetFolderPause(0ms);
        options.Mode = operations::Mode::Pelta;
        // With "/" and "G" here, the server keeps the files under "/G/". The port is not among
        // these settings: the server picks it, and the client was given it above.
        options.Console = {"127.0.0.1", "xbox", "s3cret", "/", "G"};
        // The folder is made empty so that a test can check afterwards that the run wrote nothing
        // into it.
        session.ProgramFolder = dir / "program";
        fs::create_directories(session.ProgramFolder);
    }
    // No load operation runs here, so TotalSize has to be set by hand. It is the sum of the file
    // sizes, not the size of the image, which also holds the folder tables.
    void LoadFromMemory(const TreeNode& tree) {
        std::vector<std::byte> bytes = pack::BuildImage(tree);
        session.ImageFile = std::make_unique<image::MemorySource>(std::move(bytes));
        session.TotalSize = TotalOf(tree);
    }
    void LoadFromFile(const TreeNode& tree) {
        pack::WriteImageFile(tree, dir / "game.iso");
        session.ImageFile = image::FileSource::Open(dir / "game.iso");
        session.TotalSize = TotalOf(tree);
    }
    // Adds a node's own data and then, by recursion, that of its children: the files under Saves
    // in GameTree bring 300,000 + 10 = 300,010 bytes.
    static int64_t TotalOf(const TreeNode& node) {
        int64_t total = static_cast<int64_t>(node.Data.size());
        for (const TreeNode& child : node.Children) total += TotalOf(child);
        return total;
    }
    operations::UploadResult Run() {
        return operations::UploadImage(session, ui, {options, operations::UploadSource::Streamed},
                                       *console);
    }

    // The order matters: server precedes console, which needs its port, and members are destroyed
    // in reverse, so the client goes before the ui and the server it works with, and the folder
    // goes last.
    TempDir dir;
    ScriptedFtpServer server;
    CountingObserver ui;
    operations::Session session;
    operations::RunOptions options;
    std::unique_ptr<transfer::ConsoleTransfer> console;
};

// From a file (sent by the kernel) and from memory (through the buffer), the console gets the
// tree byte for byte, with the window's conversation, and nothing is written locally.
TEST(StreamUpload, SendsTheImageTreeWithTheNewTitle) {
    for (const bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "file" : "memory");
        StreamFixture f;
        const TreeNode tree = GameTree();
        if (fromFile)
            f.LoadFromFile(tree);
        else
            f.LoadFromMemory(tree);
        f.options.Title = "New Title";
        const operations::UploadResult result = f.Run();
        EXPECT_EQ(result.Status, operations::UploadStatus::Uploaded) << result.Reason;
        EXPECT_EQ(result.Walk, operations::ExtractOutcome::Completed);
        // TotalSize was summed from the tree with the old titles, so this also requires the title
        // change to leave file lengths alone.
        EXPECT_EQ(result.BytesSent, f.session.TotalSize);
        EXPECT_EQ(result.FilesSent, 5);
        EXPECT_EQ(f.ui.uploaded, 1);
        EXPECT_EQ(f.ui.completed, 1);
        EXPECT_EQ(f.console->Progress().BytesSent(), f.session.TotalSize);

        const std::map<std::string, std::string> expected = {
            {"/G/DEFAULT.XBE", Renamed(Xbe("Old"), f.dir / "a.xbe")},
            {"/G/empty", ""},
            {"/G/Saves/big.bin", Pattern(300'000, 4)},
            {"/G/Saves/deep/x", "0123456789"},
            {"/G/media/default.xbe", Renamed(Xbe("Old", 100'000), f.dir / "b.xbe")},
        };
        const auto files = f.server.Files();
        // Equal counts here and each expected path found below together rule out an extra file on
        // the server.
        ASSERT_EQ(files.size(), expected.size());
        for (const auto& [path, bytes] : expected) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(files.count(path));
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print 300,000 bytes.
            EXPECT_TRUE(files.at(path) == bytes);
        }
        Lines folders;
        for (const std::string& line : f.server.Lines()) {
            if (line.rfind("MKD", 0) == 0 || line.rfind("CWD", 0) == 0 || line == "CDUP")
                folders.push_back(line);
        }
        // The walk's order: names in the table's tree order, case left aside.
        const Lines expectedFolders = {"CWD /",     "MKD G",    "CWD G",     "MKD media",
                                       "CWD media", "CDUP",     "MKD Saves", "CWD Saves",
                                       "MKD deep",  "CWD deep", "CDUP",      "CDUP"};
        // Each folder entered is left by one CDUP, so the two at the end climb from deep to Saves
        // and from Saves to G.
        EXPECT_EQ(folders, expectedFolders);
        EXPECT_TRUE(fs::is_empty(f.session.ProgramFolder));
    }
}

// Abort and a closing window reach a streamed upload as they reach the window's run: the file
// being sent is cut short and deleted on the console, and nothing after it is sent.
TEST(StreamUpload, AStopRequestEndsItInTheMiddleOfAFile) {
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close" : "abort");
        StreamFixture f;
        f.LoadFromFile(TreeNode::Dir(
            "", {TreeNode::File("big.bin", Pattern(2 << 20, 3)), TreeNode::File("next", "n")}));
        f.ui.onAdvanced = [&](const transfer::SendFigures& figures) {
            // The file has 2,097,152 bytes and the request waits for 65,536 of them, so the stop
            // falls after the store has begun and well before its end. Later reports repeat the
            // request.
            if (figures.Sent < 64 * 1024) return;
            if (byClose)
                operations::RequestClose(f.session);
            else
                operations::RequestAbort(f.session);
        };
        const operations::UploadResult result = f.Run();
        EXPECT_EQ(result.Walk, operations::ExtractOutcome::Aborted);
        EXPECT_EQ(result.Status, operations::UploadStatus::Interrupted);
        const Lines lines = f.server.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DELE big.bin"), lines.end());
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "STOR next"), lines.end());
        // The server drops a stored file on DELE, so an empty list shows that the part already
        // sent is gone too.
        EXPECT_TRUE(f.server.Files().empty());
        EXPECT_EQ(f.console->Progress().FilesSent(), 0);
        EXPECT_EQ(f.ui.completed, 0);
        EXPECT_FALSE(f.console->Connected());
        EXPECT_FALSE(f.session.ExtractRunning());
    }
}

TEST(StreamUpload, ABrokenOffStoreEndsTheRunNamingTheFile) {
    ScriptedFtpServer::Script script;
    // Set before the fixture is built, because the server takes its script on construction. In
    // this mode it accepts the bytes and then answers 450 alone, so only the final reply tells of
    // the failure.
    script.StoreMode = ScriptedFtpServer::Store::Abort450;
    StreamFixture f(script);
    f.LoadFromFile(TreeNode::Dir("", {TreeNode::File("a.bin", Pattern(5000, 1))}));
    const operations::UploadResult result = f.Run();
    // Failed, not Interrupted: nobody asked this run to stop.
    EXPECT_EQ(result.Status, operations::UploadStatus::Failed);
    EXPECT_EQ(result.Reason, "The console broke off the store of \"a.bin\": 450 Transfer aborted");
    EXPECT_EQ(f.ui.uploaded, 0);
    EXPECT_EQ(f.ui.completed, 0);
}

// A file whose data the image does not hold whole is not sent short.
TEST(StreamUpload, DataPastTheImageEndIsAnErrorNamingTheFile) {
    StreamFixture f;
    std::vector<std::byte> bytes = pack::BuildImage(TreeNode::Dir(
        "", {TreeNode::Dir("sub", {TreeNode::File("tail.bin", Pattern(10'000, 2))})}));
    // The cut must reach into the data of tail.bin, so the test relies on that data lying at the
    // image's end with less than 4096 bytes of padding after it.
    bytes.resize(bytes.size() - 4096);
    f.session.ImageFile = std::make_unique<image::MemorySource>(std::move(bytes));
    // The total stays that of the whole file, as the folder table still gives its full size.
    f.session.TotalSize = 10'000;
    const std::string error = f.Run().Reason;
    EXPECT_NE(error.find("Cannot upload sub/tail.bin: the image holds only"), std::string::npos)
        << error;
    EXPECT_TRUE(f.server.Files().empty());
    // The console's client had no part in the failure; the run closed its connection all the same.
    EXPECT_FALSE(f.console->Connected());
}

}  // namespace
}  // namespace pelta::testing
