// Runs xisopelta-cli upload against a real FTP server on 127.0.0.1; the real program where a
// signal stops it or a terminal asks for the password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/FullDisc.h"
#include "support/PyFtpServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ScriptedFtpServer.h"

namespace {

namespace fs = std::filesystem;
using pelta::pack::TreeNode;
using pelta::testing::Pattern;
using pelta::testing::PyFtpServer;
using pelta::testing::ReadAll;
using pelta::testing::TempDir;

using Result = pelta::testing::CliResult;

class UploadCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PyFtpServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
        fs::create_directories(m_dir / "program");
        fs::create_directories(m_dir / "console");
        fs::create_directories(m_dir / "tmp");
        m_tree = TreeNode::Dir(
            "", {TreeNode::File("a.bin", Pattern(50'000, 1)), TreeNode::File("empty", ""),
                 TreeNode::Dir("sub dir", {TreeNode::File("b c.txt", "hello")})});
        pelta::pack::WriteImageFile(m_tree, Image());
    }

    fs::path Image() const { return m_dir / "game.iso"; }
    fs::path Console() const { return m_dir / "console"; }
    fs::path Program() const { return m_dir / "program"; }

    // The command with its own program, temp and config folders.
    pelta::testing::CliCall Call(const std::vector<std::string>& args,
                                 const std::string& input = "") const {
        pelta::testing::CliCall call;
        call.Args = args;
        call.Input = input;
        call.CleanEnvironment = true;
        call.Environment = {"XISOPELTA_PROGRAM_FOLDER=" + Program().string(),
                            "TMPDIR=" + (m_dir / "tmp").string(),
                            "XDG_CONFIG_HOME=" + (m_dir / "config").string()};
        call.Timeout = std::chrono::seconds(30);
        return call;
    }

    // Runs the command here.
    Result Run(const std::vector<std::string>& args, const std::string& input = "") {
        return pelta::testing::RunCli(Call(args, input), m_dir.Path());
    }

    // upload with the connection options, then args.
    std::vector<std::string> Upload(uint16_t port, const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"upload"};
        const std::vector<std::string> connection = Connection(port);
        all.insert(all.end(), connection.begin(), connection.end());
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    std::vector<std::string> Connection(uint16_t port) const {
        return {"--host",           "127.0.0.1",   "--port", std::to_string(port), "--user", "xbox",
                "--password-stdin", "--partition", "/"};
    }

    void ExpectUploaded(const fs::path& game) const {
        EXPECT_EQ(ReadAll(game / "a.bin"), Pattern(50'000, 1));
        EXPECT_TRUE(fs::exists(game / "empty"));
        EXPECT_EQ(ReadAll(game / "sub dir" / "b c.txt"), "hello");
        // Nothing was written to the temporary folder.
        EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
    }

    TempDir m_dir;
    TreeNode m_tree;
};

TEST_F(UploadCommandTest, UploadsEveryFileActiveAndPassive) {
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        PyFtpServer server(Console());
        ASSERT_NE(server.Port(), 0);
        std::vector<std::string> args = Connection(server.Port());
        const std::string game = passive ? "Game P" : "Game A";
        args.insert(args.end(), {"--dir", game, Image().string()});
        if (passive) args.insert(args.begin(), "--passive");
        args.insert(args.begin(), "upload");
        const Result r = Run(args, "xbox\n");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("Uploaded 3 files, 50005 bytes"), std::string::npos) << r.out;
        ExpectUploaded(Console() / game);
    }
}

TEST_F(UploadCommandTest, MissingValuesComeFromTheSettingsFile) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    // A password line not in the protected form is the password itself.
    std::ofstream(Program() / "settings.txt", std::ios::binary)
        << "127.0.0.1\r\nxbox\r\nxbox\r\n/\r\n";
    const Result r =
        Run({"upload", "--port", std::to_string(server.Port()), "--dir", "G", Image().string()});
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectUploaded(Console() / "G");
}

TEST_F(UploadCommandTest, RefusedLoginFailsWithTheReasonAndNoPassword) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    std::vector<std::string> args = Connection(server.Port());
    args.insert(args.begin(), "upload");
    args.insert(args.end(), {"--dir", "G", Image().string()});
    const Result r = Run(args, "wrong-secret\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong-secret"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Console() / "G"));
}

// Without a saved password or --password-stdin, and stdin no terminal, nothing could be asked:
// the command says how to give one and does not even connect.
TEST_F(UploadCommandTest, NoPasswordOffATerminalFailsBeforeConnecting) {
    struct Case {
        const char* name;
        const char* settings;  // nullptr: no settings.txt
    };
    const std::array cases = {
        Case{"no settings file", nullptr},
        Case{"an empty password line", "127.0.0.1\r\nxbox\r\n\r\n/\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Program() / "settings.txt");
        if (c.settings != nullptr)
            std::ofstream(Program() / "settings.txt", std::ios::binary) << c.settings;
        pelta::testing::ScriptedFtpServer server;
        const Result r = Run({"upload", "--host", "127.0.0.1", "--port",
                              std::to_string(server.Port()), "--dir", "G", Image().string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "xisopelta-cli: no password saved in " +
                             (Program() / "settings.txt").string() +
                             "; use --password-stdin (an empty line for a console without one) "
                             "or save one with `xisopelta-cli settings set --password-stdin`\n");
        EXPECT_EQ(server.Connections(), 0);
    }
}

// On a terminal the command asks for the password instead, without echo.
TEST_F(UploadCommandTest, NoPasswordOnATerminalIsAskedFor) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    pelta::testing::CliCall call =
        Call({"upload", "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--user",
              "xbox", "--partition", "/", "--dir", "G", Image().string()});
    call.InputFd = terminal;
    pelta::testing::CliProcess cli(call, m_dir.Path());
    // Typed once the prompt has turned echo off.
    bool asked = false;
    for (int i = 0; i < 3000 && !asked; ++i) {
        termios now{};
        asked = ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) == 0;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(asked) << "echo was never turned off";
    ASSERT_EQ(::write(master, "xbox\n", 5), 5);
    const Result r = cli.Wait();
    ::close(terminal);
    // Nothing typed came back on the terminal.
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char echoed[256];
    const ssize_t n = ::read(master, echoed, sizeof echoed);
    ::close(master);
    EXPECT_EQ(std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0).find("xbox"),
              std::string::npos);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("FTP password for xbox at 127.0.0.1: ", 0), 0u) << r.err;
    ExpectUploaded(Console() / "G");
}

TEST_F(UploadCommandTest, NothingListeningFails) {
    uint16_t port = 0;
    {
        PyFtpServer probe(Console());
        port = probe.Port();
    }
    ASSERT_NE(port, 0);
    std::vector<std::string> args = Connection(port);
    args.insert(args.begin(), "upload");
    args.insert(args.end(), {"--dir", "G", Image().string()});
    const Result r = Run(args, "xbox\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Socket Error # 111"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(console at 127.0.0.1, port " + std::to_string(port) + ")"),
              std::string::npos)
        << r.err;
}

TEST_F(UploadCommandTest, AnExistingGameFolderIsNamedWithHowToGoOn) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    fs::create_directories(Console() / "G");
    std::vector<std::string> args = Connection(server.Port());
    args.insert(args.begin(), "upload");
    args.insert(args.end(), {"--dir", "G", Image().string()});
    const Result r = Run(args, "xbox\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("game folder \"G\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Add --resume"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(Console() / "G"));
}

// MKD refused where no folder can be entered (a file holds the name): the console's own text,
// not "exists", and no hint that --resume would help.
TEST_F(UploadCommandTest, AGameFolderTheConsoleCannotMakeShowsItsReason) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    std::ofstream(Console() / "G") << "a file";
    const Result r = Run(Upload(server.Port(), {"--dir", "G", Image().string()}), "xbox\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "xisopelta-cli: upload failed: File exists. (game folder \"G\" in \"/\")\n");
    EXPECT_EQ(ReadAll(Console() / "G"), "a file");
}

TEST_F(UploadCommandTest, CtrlCStopsTheUploadWith130) {
    TempDir slow;
    PyFtpServer server(Console(), 64 * 1024);
    ASSERT_NE(server.Port(), 0);
    pelta::pack::WriteImageFile(TreeNode::Dir("", {TreeNode::File("big.bin", Pattern(4 << 20, 5))}),
                                slow / "big.iso");
    std::vector<std::string> args = Connection(server.Port());
    args.insert(args.begin(), "upload");
    args.insert(args.end(), {"--dir", "G", (slow / "big.iso").string()});
    const auto start = std::chrono::steady_clock::now();
    pelta::testing::CliProcess cli(Call(args, "xbox\n"), m_dir.Path());
    // Interrupted while the file is on its way, not before the upload began.
    const fs::path sent = Console() / "G" / "big.bin";
    while (!fs::exists(sent) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(sent));
    ::kill(cli.Pid(), SIGINT);
    const Result r = cli.Wait();
    EXPECT_EQ(r.code, 130) << r.err;
    // 4 MiB at 64 KiB/s would take a minute: the command stopped instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

TEST_F(UploadCommandTest, FullDiscImagesUploadAsTrimmedOnes) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    const std::vector<std::byte> game = pelta::pack::BuildImage(m_tree);
    for (const pelta::testing::DiscLayoutCase& c : pelta::testing::kDiscLayouts) {
        SCOPED_TRACE(c.name);
        const fs::path image = m_dir / (std::string(c.name) + ".iso");
        pelta::testing::WriteFullDisc(image, game, c.offset);
        std::vector<std::string> args = Connection(server.Port());
        args.insert(args.begin(), "upload");
        args.insert(args.end(), {"--dir", c.name, image.string()});
        const Result r = Run(args, "xbox\n");
        EXPECT_EQ(r.code, 0) << r.err;
        ExpectUploaded(Console() / c.name);
    }
}

TEST_F(UploadCommandTest, AnImageTheConsoleCannotHoldIsRefusedBeforeConnecting) {
    std::vector<TreeNode> files;
    for (int i = 0; i < 7; ++i) files.push_back(TreeNode::File("bad?" + std::to_string(i), "x"));
    files.push_back(TreeNode::File(std::string(50, 'n'), "x"));
    files.push_back(TreeNode::File("fine.txt", "x"));
    pelta::pack::WriteImageFile(TreeNode::Dir("", files), m_dir / "bad.iso");
    // Nothing listens there: a connection attempt would fail with another message.
    uint16_t port = 0;
    {
        PyFtpServer probe(Console());
        port = probe.Port();
    }
    ASSERT_NE(port, 0);
    std::vector<std::string> args = Connection(port);
    args.insert(args.begin(), "upload");
    args.insert(args.end(), {"--dir", "G", (m_dir / "bad.iso").string()});
    const Result r = Run(args, "xbox\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "xisopelta-cli: " + (m_dir / "bad.iso").string() +
                         ": The console's file system cannot hold this image (8 problems); "
                         "nothing was sent:\n"
                         "  bad?0: name holds \"?\", which the console does not allow\n"
                         "  bad?1: name holds \"?\", which the console does not allow\n"
                         "  bad?2: name holds \"?\", which the console does not allow\n"
                         "  bad?3: name holds \"?\", which the console does not allow\n"
                         "  bad?4: name holds \"?\", which the console does not allow\n"
                         "  ... and 3 more\n");
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

// What a damaged partial upload left: a file missing, one cut short, the rest whole. Files
// that are skipped keep their old time stamp, which a store would renew.
TEST_F(UploadCommandTest, ResumeSendsExactlyTheMissingAndShortFiles) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("a.bin", Pattern(50'000, 1)), TreeNode::File("empty", ""),
             TreeNode::File("keep.bin", Pattern(3000, 2)),
             TreeNode::Dir("sub dir", {TreeNode::File("b c.txt", "hello"),
                                       TreeNode::File("c.bin", Pattern(20'000, 3))})});
    pelta::pack::WriteImageFile(tree, Image());
    Result r = Run(Upload(server.Port(), {"--dir", "G", Image().string()}), "xbox\n");
    ASSERT_EQ(r.code, 0) << r.err;

    const fs::path game = Console() / "G";
    fs::remove(game / "sub dir" / "b c.txt");
    fs::resize_file(game / "a.bin", 1000);
    // Same size, other bytes: a skipped file is judged by its size alone.
    std::ofstream(game / "keep.bin", std::ios::binary | std::ios::trunc) << std::string(3000, 'k');
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const fs::path& skipped : {game / "keep.bin", game / "empty", game / "sub dir" / "c.bin"})
        fs::last_write_time(skipped, old);

    // Without --resume the existing folder ends the run and says what to do.
    r = Run(Upload(server.Port(), {"--dir", "G", Image().string()}), "xbox\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("The game folder \"G\" exists on the console already. Add --resume"),
              std::string::npos)
        << r.err;

    r = Run(Upload(server.Port(), {"--resume", "--dir", "G", Image().string()}), "xbox\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Uploaded 2 files, 50005 bytes, into G"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped 3 files, 23000 bytes, already there"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadAll(game / "a.bin"), Pattern(50'000, 1));
    EXPECT_EQ(ReadAll(game / "sub dir" / "b c.txt"), "hello");
    EXPECT_EQ(ReadAll(game / "keep.bin"), std::string(3000, 'k'));
    for (const fs::path& skipped : {game / "keep.bin", game / "empty", game / "sub dir" / "c.bin"})
        EXPECT_EQ(fs::last_write_time(skipped), old) << skipped;
}

// Each image goes into a folder named after it; one that fails is reported and the next goes on.
TEST_F(UploadCommandTest, SeveralImagesLandInTheirOwnFolders) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    const fs::path second = m_dir / "Second Game: Special*Edition with a name far too long.iso";
    pelta::pack::WriteImageFile(
        TreeNode::Dir("", {TreeNode::File("DEFAULT.XBE", pelta::testing::Xbe("Two"))}), second);
    const fs::path broken = m_dir / "broken.iso";
    std::ofstream(broken, std::ios::binary) << Pattern(70'000, 9);
    const std::string secondFolder = "Second Game_ Special_Edition with a name f";
    ASSERT_EQ(secondFolder.size(), 42u);

    Result r =
        Run(Upload(server.Port(), {Image().string(), broken.string(), second.string()}), "xbox\n");
    EXPECT_EQ(r.code, 1) << r.err;
    ExpectUploaded(Console() / "game");
    EXPECT_EQ(ReadAll(Console() / secondFolder / "DEFAULT.XBE"), pelta::testing::Xbe("Two"));
    EXPECT_FALSE(fs::exists(Console() / "broken"));
    EXPECT_NE(r.out.find("game.iso: Uploaded 3 files, 50005 bytes, into game"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("broken.iso: failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(second.filename().string() + ": Uploaded 1 files"), std::string::npos)
        << r.out;

    // Again with --resume and --json: one object a line, one line per image.
    r = Run(Upload(server.Port(), {"--resume", "--json", Image().string(), second.string()}),
            "xbox\n");
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_NE(lines[0].find("\"folder\":\"game\",\"status\":\"uploaded\",\"files_sent\":0,"
                            "\"files_skipped\":3,\"bytes\":0,\"bytes_skipped\":50005"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"folder\":\"" + secondFolder + "\",\"status\":\"uploaded\""),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("\"seconds\":"), std::string::npos) << lines[1];
    // Each image over the default three connections.
    EXPECT_NE(lines[1].find("\"connections\":3}"), std::string::npos) << lines[1];
}

// --skip-update sends everything but the root's update folder and says what it left out, in
// the summary and in --json.
TEST_F(UploadCommandTest, SkipUpdateLeavesTheUpdateFolderOnTheDisc) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    const fs::path image = m_dir / "updating.iso";
    pelta::pack::WriteImageFile(
        TreeNode::Dir("", {TreeNode::File("default.xbe", "x"),
                           TreeNode::Dir("$SystemUpdate",
                                         {TreeNode::File("xboxupd.xbe", std::string(3000, 'u'))}),
                           TreeNode::Dir("Media", {TreeNode::File("$SystemUpdate", "kept")})}),
        image);
    const Result r =
        Run(Upload(server.Port(), {"--skip-update", "--dir", "One", image.string()}), "xbox\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Uploaded 2 files, 5 bytes, into One"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nSkipped $SystemUpdate (1 file and 1 folder, 3000 bytes)\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(Console() / "One" / "$SystemUpdate"));
    EXPECT_EQ(ReadAll(Console() / "One" / "Media" / "$SystemUpdate"), "kept");

    const Result json =
        Run(Upload(server.Port(), {"--skip-update", "--json", image.string(), Image().string()}),
            "xbox\n");
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"bytes\":5,\"bytes_skipped\":0,\"skipped_update\":{\"name\":"
                            "\"$SystemUpdate\",\"files\":1,\"folders\":1,\"bytes\":3000}"),
              std::string::npos)
        << json.out;
    // An image without one says so with null.
    EXPECT_NE(json.out.find("\"bytes_skipped\":0,\"skipped_update\":null"), std::string::npos)
        << json.out;
    EXPECT_FALSE(fs::exists(Console() / "updating" / "$SystemUpdate"));
    ExpectUploaded(Console() / "game");
}

// Every image is checked before the first is sent; one rewritten in place meanwhile is walked
// anew, and its files, each confirmed, no longer add up to what was checked: that image failed.
TEST_F(UploadCommandTest, AnImageRewrittenBeforeItsTurnFails) {
    // Slow enough that the second image is rewritten while the first still goes out.
    PyFtpServer server(Console(), 32 * 1024);
    ASSERT_NE(server.Port(), 0);
    const fs::path first = m_dir / "first.iso";
    const fs::path second = m_dir / "second.iso";
    pelta::pack::WriteImageFile(
        TreeNode::Dir("", {TreeNode::File("slow.bin", Pattern(64 << 10, 7))}), first);
    pelta::pack::WriteImageFile(TreeNode::Dir("", {TreeNode::File("x.bin", Pattern(20'000, 8))}),
                                second);
    const std::vector<std::byte> smaller =
        pelta::pack::BuildImage(TreeNode::Dir("", {TreeNode::File("x.bin", Pattern(5000, 9))}));
    ASSERT_LE(smaller.size(), fs::file_size(second));

    std::future<Result> upload = std::async(std::launch::async, [&] {
        return Run(Upload(server.Port(), {first.string(), second.string()}), "xbox\n");
    });
    // The first image's folder is made only once both were checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(Console() / "first") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::fstream rewrite(second, std::ios::binary | std::ios::in | std::ios::out);
        rewrite.write(reinterpret_cast<const char*>(smaller.data()),
                      static_cast<std::streamsize>(smaller.size()));
    }
    const Result r = upload.get();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("first.iso: Uploaded 1 files, 65536 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("second.iso: failed: the console confirmed 5000 bytes of files where the "
                         "image held 20000 when it was checked; it changed during the call"),
              std::string::npos)
        << r.out;
}

// Values the console or the network cannot take are bad usage, before anything is read.
TEST_F(UploadCommandTest, BadFolderAndPortAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--port", "0"}, "--port"},
        {{"--dir", "a/b"}, "not \"/\""},
        {{"--dir", ""}, "may not be empty"},
        {{"--dir", std::string(43, 'g')}, "at most 42 characters"},
        {{"--dir", ".."}, "no game folder"},
        {{"--connect-timeout", "0"}, "connect time-out is seconds"},
        {{"--connect-timeout", "-1"}, "connect time-out is seconds"},
        {{"--connect-timeout", "1e9"}, "connect time-out is seconds"},
        {{"--connect-timeout", "nan"}, "connect time-out is seconds"},
        {{"--connect-timeout", "5s"}, "connect time-out is seconds"},
        {{"--connections", "0"}, "--connections"},
        {{"--connections", "9"}, "--connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"upload", "--host", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(Image().string());
        const Result r = Run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// One connection speaks the conversation a single one always has, line for line; the default
// (several) sends the same tree with the same folders made once.
TEST_F(UploadCommandTest, OneConnectionSpeaksTheSingleConversation) {
    const auto masked = [](std::vector<std::string> lines) {
        for (std::string& line : lines) {
            if (line.rfind("PORT ", 0) == 0) line = "PORT";
        }
        return lines;
    };
    {
        pelta::testing::ScriptedFtpServer server;
        const Result r =
            Run(Upload(server.Port(), {"--connections", "1", "--dir", "G", Image().string()}),
                "xbox\n");
        EXPECT_EQ(r.code, 0) << r.err;
        const std::vector<std::string> expected = {
            "USER xbox",   "PASS xbox", "TYPE I",       "SYST",         "CWD /",
            "MKD G",       "CWD G",     "PWD",          "PORT",         "STOR a.bin",
            "SIZE a.bin",  "PORT",      "STOR empty",   "SIZE empty",   "MKD sub dir",
            "CWD sub dir", "PORT",      "STOR b c.txt", "SIZE b c.txt", "CDUP"};
        EXPECT_EQ(masked(server.Lines()), expected);
        EXPECT_EQ(server.Connections(), 1);
    }
    {
        pelta::testing::ScriptedFtpServer server;
        const Result r = Run(Upload(server.Port(), {"--dir", "G", Image().string()}), "xbox\n");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(server.Connections(), 3);
        const auto files = server.Files();
        EXPECT_EQ(files.size(), 3u);
        EXPECT_TRUE(files.at("/G/a.bin") == Pattern(50'000, 1));
        EXPECT_EQ(files.at("/G/sub dir/b c.txt"), "hello");
        const std::vector<std::string> lines = server.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "MKD sub dir"), 1);
    }
}

// A console that takes a connection only after about a second, as one on Wi-Fi may: its
// listener's queue is full, so the first SYN is dropped and only the system's retry a second
// later gets through. It then turns the log-in away at its greeting, which shows that the
// connection was made.
class LateConsole {
public:
    LateConsole() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // One connection fills a queue of 0.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LateConsole() {
        m_stop = true;
        m_thread.join();
        ::close(m_filler);
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        // Past the window's 250 ms and the 0.5 s below, before the system's retry.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::close(::accept(m_listener, nullptr, nullptr));  // the filler
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            const std::string greeting = "421 Taken late\r\n";
            (void)::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    int m_listener = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The command line waits 5 s for the connection unless told otherwise; the window's 250 ms
// would give up on such a console.
TEST_F(UploadCommandTest, ConnectTimeOutIsFiveSecondsOrAsGiven) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{}, "upload failed: Taken late"},
        {{"--connect-timeout", "0.5"}, "upload failed: Connect timed out."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const LateConsole console;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dir", "G", Image().string()});
        const Result r = Run(Upload(console.Port(), args), "xbox\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(UploadCommandTest, DirNamesOnlyASingleImage) {
    const Result r = Run(Upload(1, {"--dir", "G", Image().string(), Image().string()}), "xbox\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--dir names the folder of a single image"), std::string::npos) << r.err;
}

// The upload reads the image and writes nothing on the local disk: not in the temporary folder,
// not in the program folder. (As root the folders' missing write bits do not bind; that they
// stay empty is the check.)
TEST_F(UploadCommandTest, WritesNothingLocally) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    ASSERT_EQ(::chmod((m_dir / "tmp").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(Program().c_str(), 0555), 0);
    const Result r = Run(
        Upload(server.Port(), {"--title", "Renamed", "--dir", "G", Image().string()}), "xbox\n");
    ::chmod((m_dir / "tmp").c_str(), 0755);
    ::chmod(Program().c_str(), 0755);
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectUploaded(Console() / "G");
    EXPECT_TRUE(fs::is_empty(Program()));
}

}  // namespace
