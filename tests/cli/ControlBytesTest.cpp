// Control bytes from outside (an image's names and titles, a file's name, a server's replies)
// never reach the terminal raw: every source is shown through the one escaper, and JSON keeps
// the exact text in its own escaping.
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ScriptedFtpServer.h"

namespace {

namespace fs = std::filesystem;
using pelta::pack::TreeNode;
using pelta::testing::CliResult;
using pelta::testing::ReadAll;
using pelta::testing::ScriptedFtpServer;
using pelta::testing::ShellQuoted;
using pelta::testing::TempDir;

// The first byte a terminal would act on (any control byte but the line feed), or npos.
size_t FirstControlByte(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20. The
        // cast keeps UTF-8 text from being reported.
        const auto b = static_cast<unsigned char>(text[i]);
        // Tab, carriage return and escape all count; for "ab" followed by 0x1B the result is 2.
        if ((b < 0x20 && b != '\n') || b == 0x7F) return i;
    }
    return std::string::npos;
}

// Gives each test a temporary folder for its images, and points the program's folder, its
// configuration and its temporary files there as well.
class ControlBytesTest : public ::testing::Test {
protected:
    CliResult Cli(const std::vector<std::string>& args) {
        return pelta::testing::RunCli(
            {.Args = args,
             .Environment = {"XISOPELTA_PROGRAM_FOLDER=" + m_dir.Path().string(),
                             "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                             "TMPDIR=" + m_dir.Path().string()}},
            m_dir.Path());
    }

    // Writes the tree as an image and returns its full path, ready to stand in an argument list. A
    // second call with the same name, as with n.iso below, writes to the same path.
    std::string Image(const std::string& name, const TreeNode& tree) {
        const fs::path path = m_dir / name;
        pelta::pack::WriteImageFile(tree, path, pelta::testing::AnyNames());
        return path.string();
    }

    TempDir m_dir;
};

TEST_F(ControlBytesTest, EverySourceIsShownEscaped) {
    const TreeNode named = TreeNode::Dir("", {TreeNode::File("a\x1b[31mb.bin", "x")});
    // Lives outside the table because the upload case's function only starts it: the server must
    // still be there when the command runs after that function has returned.
    std::unique_ptr<ScriptedFtpServer> server;
    // One place where outside text enters the output. The arguments come from a function, so
    // images and the server are made only when their own case runs.
    struct Case {
        const char* source;
        std::function<std::vector<std::string>()> args;
        bool onStdout;
        std::string shown;  // what the stream must hold
        int code;
        bool capped = false;  // a server's text: only the first few hundred bytes are shown
    };
    const std::vector<Case> cases{
        {"entry name in ls",
         [&] {
             return std::vector<std::string>{"ls", Image("n.iso", named)};
         },
         true, "a\\x1B[31mb.bin", 0},
        {"entry name in ls --json (exact, JSON-escaped)",
         [&] {
             return std::vector<std::string>{"ls", "--json", Image("n.iso", named)};
         },
         true, "a\\u001b[31mb.bin", 0},
        {"title in info",
         [&] {
             return std::vector<std::string>{
                 "info", Image("t.iso",
                               TreeNode::Dir(
                                   "", {TreeNode::File("default.xbe",
                                                       pelta::testing::Xbe("T\x1b]0;pwn\x07!"))}))};
         },
         true, "Title:       T\\x1B]0;pwn\\x07!", 0},
        {"image file name in info",
         [&] {
             // Here the control byte is in the file's name on disk, not in the image.
             return std::vector<std::string>{"info", Image("g\x1b[1m.iso", named)};
         },
         true, "g\\x1B[1m.iso", 0},
        {"image file name in the pack summary",
         [&] {
             // An empty folder is enough, because only the output path shown in the summary
             // matters.
             fs::create_directories(m_dir / "pack-tree");
             return std::vector<std::string>{"pack", (m_dir / "pack-tree").string(),
                                             (m_dir / "p\x1b[1m.iso").string()};
         },
         true, "p\\x1B[1m.iso", 0},
        {"entry name in a damage message",
         [&] {
             // The slash inside a name makes extraction refuse the image, and the message that
             // quotes the name must escape it. It goes to the error stream.
             return std::vector<std::string>{
                 "extract", "-C", (m_dir / "out-tree").string(),
                 Image("r.iso", TreeNode::Dir("", {TreeNode::File("q\x1b[2J/z", "x")}))};
         },
         false, "holds \"/\" (\"q\\x1B[2J/z\")", 1},
        {"server reply in an upload error",
         [&] {
             ScriptedFtpServer::Script script;
             // Reply code 421 refuses the session at the greeting, so the upload fails with the
             // server's text. The carriage return tests escaping, the 2000 letters the cap.
             script.Greeting = "421 \x1b[2Jbusy\r" + std::string(2000, 'x');
             server = std::make_unique<ScriptedFtpServer>(script);
             return std::vector<std::string>{
                 "upload",
                 "--host",
                 "127.0.0.1",
                 "--port",
                 std::to_string(server->Port()),
                 "--password-stdin",
                 "--dir",
                 "game",
                 Image("u.iso", TreeNode::Dir("", {TreeNode::File("plain.bin", "x")}))};
         },
         false, "\\x1B[2Jbusy\\x0Dxxx", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const CliResult r = Cli(c.args());
        EXPECT_EQ(r.code, c.code) << r.err;
        // Both streams are checked in every case, not only the one expected to hold the text, so a
        // raw byte cannot slip out on the other.
        EXPECT_EQ(FirstControlByte(r.out), std::string::npos) << r.out;
        EXPECT_EQ(FirstControlByte(r.err), std::string::npos) << r.err;
        const std::string& stream = c.onStdout ? r.out : r.err;
        EXPECT_NE(stream.find(c.shown), std::string::npos) << stream;
        if (c.capped) {
            // The limit covers the whole error output, the program's own words included, and is
            // far below the 2000 letters sent. The note about cut bytes shows that the text was
            // shortened on purpose.
            EXPECT_LT(r.err.size(), 600u) << r.err;
            EXPECT_NE(r.err.find("more bytes cut)"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
