// Runs the real xisopelta-cli upload against a real FTP server on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pack/ImageWriter.h"
#include "support/FullDisc.h"
#include "support/PyFtpServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::image::TreeNode;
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
        pelta::image::WriteImageFile(m_tree, Image());
    }

    fs::path Image() const { return m_dir / "game.iso"; }
    fs::path Console() const { return m_dir / "console"; }
    fs::path Program() const { return m_dir / "program"; }

    // Starts the command; `interruptAfter` > 0 sends Ctrl-C that long after the start.
    Result Run(const std::vector<std::string>& args, const std::string& input = "",
               std::chrono::milliseconds interruptAfter = {}) {
        std::ofstream(m_dir / "stdin", std::ios::binary | std::ios::trunc) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (m_dir / "stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {XP_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string program = "XISOPELTA_PROGRAM_FOLDER=" + Program().string();
        const std::string tmp = "TMPDIR=" + (m_dir / "tmp").string();
        const std::string config = "XDG_CONFIG_HOME=" + (m_dir / "config").string();
        std::vector<char*> env = {const_cast<char*>(program.c_str()),
                                  const_cast<char*>(tmp.c_str()), const_cast<char*>(config.c_str()),
                                  nullptr};
        pid_t pid = -1;
        Result result;
        if (::posix_spawn(&pid, XP_CLI_PATH, &actions, nullptr, argv.data(), env.data()) != 0)
            return result;
        posix_spawn_file_actions_destroy(&actions);
        if (interruptAfter.count() > 0) {
            std::this_thread::sleep_for(interruptAfter);
            ::kill(pid, SIGINT);
        }
        // Bounded: a hung command is killed and fails the test.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadAll(m_dir / "out");
        result.err = ReadAll(m_dir / "err");
        return result;
    }

    std::vector<std::string> Connection(uint16_t port) const {
        return {"--host",           "127.0.0.1",   "--port", std::to_string(port), "--user", "xbox",
                "--password-stdin", "--partition", "/"};
    }

    void ExpectUploaded(const fs::path& game) const {
        EXPECT_EQ(ReadAll(game / "a.bin"), Pattern(50'000, 1));
        EXPECT_TRUE(fs::exists(game / "empty"));
        EXPECT_EQ(ReadAll(game / "sub dir" / "b c.txt"), "hello");
        // The staging folder is gone.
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
    EXPECT_NE(r.err.find("remove it or choose another --dir"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(Console() / "G"));
}

TEST_F(UploadCommandTest, CtrlCStopsTheUploadWith130) {
    TempDir slow;
    PyFtpServer server(Console(), 64 * 1024);
    ASSERT_NE(server.Port(), 0);
    pelta::image::WriteImageFile(
        TreeNode::Dir("", {TreeNode::File("big.bin", Pattern(4 << 20, 5))}), slow / "big.iso");
    std::vector<std::string> args = Connection(server.Port());
    args.insert(args.begin(), "upload");
    args.insert(args.end(), {"--dir", "G", (slow / "big.iso").string()});
    const auto start = std::chrono::steady_clock::now();
    const Result r = Run(args, "xbox\n", std::chrono::milliseconds(1500));
    EXPECT_EQ(r.code, 130) << r.err;
    // 4 MiB at 64 KiB/s would take a minute: the command stopped instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

TEST_F(UploadCommandTest, FullDiscImagesUploadAsTrimmedOnes) {
    PyFtpServer server(Console());
    ASSERT_NE(server.Port(), 0);
    const std::vector<std::byte> game = pelta::image::BuildImage(m_tree);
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
    pelta::image::WriteImageFile(TreeNode::Dir("", files), m_dir / "bad.iso");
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

}  // namespace
