// Whole Pelta runs against a console that misbehaves at every step: each run must end in a clear
// error within the client's bounds with its connection closed, the local copy of a file whose
// store was not confirmed must go with the run's staging folder, and the next run against a
// sound console must send everything.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "base/Error.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "pack/ImageWriter.h"
#include "support/PeltaFixture.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using form::Field;
using pack::TreeNode;
using Store = ScriptedFtpServer::Store;

// Short bounds keep the suite quick; the program's own are a minute.
constexpr auto kBound = std::chrono::milliseconds(700);

std::string Letters(size_t size, uint32_t seed) {
    return Pattern(size, seed, Alphabet::LowerCase);
}

// The first file stored is "a.bin" (large enough to need several pieces), then a folder.
TreeNode Tree() {
    return TreeNode::Dir("", {TreeNode::File("a.bin", Letters(200'000, 1)),
                              TreeNode::Dir("sub", {TreeNode::File("b.bin", Letters(3000, 2))})});
}

// A port no one listens on now, for servers started one after the other behind one client.
uint16_t FreePort() {
    ScriptedFtpServer probe;
    return probe.Port();
}

// What a window keeps from one run to the next: its session, its front end, its console client.
struct PeltaRun : PeltaFixture<> {
    explicit PeltaRun(uint16_t port) : PeltaFixture<>(port, Options()) {}
    static transfer::FtpOptions Options() {
        transfer::FtpOptions options;
        options.ConnectTimeout = kBound;
        options.ReplyTimeout = kBound;
        options.DataTimeout = kBound;
        return options;
    }
};

// A program folder and a loaded image, shared by the failed run and the next one.
class FaultyServerTest : public ::testing::Test {
protected:
    void SetUp() override { pack::WriteImageFile(Tree(), dir / "game.iso"); }

    // The run works in this test's program folder, on its image.
    void Prepare(PeltaRun& run) {
        run.UseProgramFolder(dir / "program");
        run.ui.fields[Field::PartEdit] = "/F";
        run.ui.fields[Field::XboxDirEdit] = "Game";
        ASSERT_NO_THROW(run.Load(dir / "game.iso"));
    }

    fs::path Temp() const { return dir / "program" / "temp"; }

    TempDir dir;
};

struct Case {
    const char* Name;
    ScriptedFtpServer::Script Script;
    // Part of the error the user must read.
    std::string Message;
};

ScriptedFtpServer::Script With(const char* verb, std::string reply) {
    ScriptedFtpServer::Script s;
    s.Replies[verb] = std::move(reply);
    return s;
}
ScriptedFtpServer::Script StoreMode(Store mode) {
    ScriptedFtpServer::Script s;
    s.StoreMode = mode;
    return s;
}
ScriptedFtpServer::Script Greeting(std::string text) {
    ScriptedFtpServer::Script s;
    s.Greeting = std::move(text);
    return s;
}
ScriptedFtpServer::Script Slow(int replyDelay, int byteDelay) {
    ScriptedFtpServer::Script s;
    s.ReplyDelayMs = replyDelay;
    s.ByteDelayMs = byteDelay;
    return s;
}

const std::string kClosed = "Connection Closed Gracefully.";
const std::string kNoReply = "No reply from the console within ";

std::vector<Case> Cases() {
    std::string manyLines = "230-Welcome";
    for (int i = 0; i < 1200; ++i) manyLines += "\r\n230-line " + std::to_string(i);
    return {
        {"closes before the greeting", Greeting("<close>"), kClosed},
        {"closes at USER", With("USER", "<close>"), kClosed},
        {"closes at PASS", With("PASS", "<close>"), kClosed},
        {"closes at TYPE", With("TYPE", "<close>"), kClosed},
        {"closes at SYST", With("SYST", "<close>"), kClosed},
        {"closes at CWD", With("CWD", "<close>"), kClosed},
        {"closes at MKD", With("MKD", "<close>"), kClosed},
        {"closes at PWD", With("PWD", "<close>"), kClosed},
        {"closes at PORT", With("PORT", "<close>"), kClosed},
        {"closes at STOR", With("STOR", "<close>"), kClosed},
        {"closes during a store", StoreMode(Store::CloseDuringStore), ""},
        {"closes before the final reply", StoreMode(Store::CloseBeforeFinalReply), kClosed},
        {"garbage greeting", Greeting("garbage \x01\x02 text \xFF"), "text"},
        {"garbage reply to TYPE", With("TYPE", "hello there"), "o there"},
        {"over-long greeting line", Greeting("220 " + std::string(40'000, 'x')), "xxxx"},
        {"multi-line reply without its end", With("USER", "331-Password\r\n331-still going"),
         kNoReply},
        {"multi-line reply past the line cap", With("USER", manyLines), "runs past 1000 lines"},
        {"silent at USER", With("USER", "<silent>"), kNoReply},
        {"never opens the data connection", StoreMode(Store::NeverConnect),
         "did not open the data connection"},
        {"replies later than the bound", Slow(1000, 0), kNoReply},
        {"trickles replies past the bound", Slow(0, 60), kNoReply},
    };
}

TEST_F(FaultyServerTest, EachFaultEndsInAClearErrorAndTheNextRunWorks) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        std::error_code ec;
        fs::remove_all(Temp(), ec);
        const uint16_t port = FreePort();
        PeltaRun run(port);
        Prepare(run);
        {
            ScriptedFtpServer::Script script = c.Script;
            script.ListenPort = port;
            ScriptedFtpServer faulty(script);
            std::string error;
            const auto start = std::chrono::steady_clock::now();
            try {
                run.Extract();
            } catch (const Error& e) {
                error = e.what();
            }
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_NE(error, "") << "the run ended without an error";
            EXPECT_NE(error.find(c.Message), std::string::npos) << error;
            EXPECT_LT(error.size(), 20'000u) << "the message must stay readable";
            // Every wait is bounded; a few bounds at most may pass (connect, reply, data).
            EXPECT_LT(took, 4 * kBound + std::chrono::seconds(2));
            EXPECT_TRUE(run.ui.infos.empty()) << "no success was reported";
            EXPECT_FALSE(run.console.Progress().WrappedUp());
            // However it failed, the run closed its connection.
            EXPECT_FALSE(run.console.Connected());
            // The run's local copies went with its staging folder; temp/ was never used.
            EXPECT_TRUE(StagingFolders(dir / "program").empty());
            EXPECT_TRUE(fs::is_empty(Temp()));
        }

        // Extract pressed again, now with a sound console behind the same address.
        ScriptedFtpServer::Script script;
        script.ListenPort = port;
        ScriptedFtpServer sound(script);
        EXPECT_EQ(run.Extract(), operations::ExtractOutcome::Completed);
        EXPECT_EQ(run.ui.infos, std::vector<std::string>{"xISO image PeltaRED!"});
        const std::map<std::string, std::string> expected = {
            {"/F/Game/a.bin", Tree().Children[0].Data},
            {"/F/Game/sub/b.bin", Tree().Children[1].Children[0].Data}};
        EXPECT_EQ(sound.Files(), expected);
        EXPECT_TRUE(fs::is_empty(Temp())) << "every confirmed file was removed locally";
    }
}

// A console that fails inside a folder: the run's copies go with its staging folder, and the next
// run, which starts from the game folder again, sends the whole tree into its right places.
TEST_F(FaultyServerTest, FailureInsideAFolderLeavesNoCopyAndTheNextRunSendsEverything) {
    const TreeNode tree =
        TreeNode::Dir("", {TreeNode::Dir("sub", {TreeNode::File("b.bin", Letters(3000, 2))}),
                           TreeNode::File("z.bin", Letters(100, 3))});
    pack::WriteImageFile(tree, dir / "game.iso");
    const uint16_t port = FreePort();
    PeltaRun run(port);
    Prepare(run);
    {
        ScriptedFtpServer::Script script = StoreMode(Store::NeverConnect);
        script.ListenPort = port;
        ScriptedFtpServer faulty(script);
        EXPECT_THROW(run.Extract(), Error);
        EXPECT_TRUE(StagingFolders(dir / "program").empty());
    }
    ScriptedFtpServer::Script script;
    script.ListenPort = port;
    ScriptedFtpServer sound(script);
    EXPECT_EQ(run.Extract(), operations::ExtractOutcome::Completed);
    const std::map<std::string, std::string> expected = {
        {"/F/Game/sub/b.bin", tree.Children[0].Children[0].Data},
        {"/F/Game/z.bin", tree.Children[1].Data}};
    EXPECT_EQ(sound.Files(), expected);
}

// A slow console within the bounds is no fault: the run completes.
TEST_F(FaultyServerTest, SlowRepliesWithinTheBoundsStillComplete) {
    ScriptedFtpServer slow(Slow(150, 2));
    PeltaRun run(slow.Port());
    Prepare(run);
    EXPECT_EQ(run.Extract(), operations::ExtractOutcome::Completed);
    EXPECT_EQ(slow.Files().size(), 2u);
    EXPECT_TRUE(fs::is_empty(Temp()));
}

}  // namespace
}  // namespace pelta::testing
