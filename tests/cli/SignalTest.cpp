// Ctrl-C, SIGTERM and SIGHUP on the real xisopelta-cli: each stops extract and upload the same
// way (message, exit 128 + signal, no cut-short file, staging removed), and none arriving at
// the password prompt leaves the terminal without echo.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/PyFtpServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::pack::TreeNode;
using pelta::testing::CliCall;
using pelta::testing::CliProcess;
using pelta::testing::CliResult;
using pelta::testing::Pattern;
using pelta::testing::PyFtpServer;
using pelta::testing::ReadAll;
using pelta::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Starts the command as a child process, waits for an outward sign that it is in the middle of its
// work, sends a signal, then checks the exit code, the message and what is left behind. The sign
// differs by test: a growing output file, the system's count of bytes read, or a terminal whose
// echo went off. Each test goes through the same table of signals, starting a new process per
// case. Start prepares the process, SignalWhen waits and signals, and Ended must come before the
// final checks, since output and clean-up are complete only once the process is gone.
struct SignalCase {
    const char* name;
    int signal;
};

const std::array<SignalCase, 3> kSignals{{
    {"SIGINT", SIGINT},
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
}};

// 8 MiB, or 8388608 bytes. The 24 files of the extraction image come to 192 MiB, enough work for a
// signal to land before the end.
constexpr int64_t kFileSize = 8 << 20;

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"program", "tmp", "config", "console", "out"})
            fs::create_directories(m_dir / folder);
        // Gives commands that need no input an immediate end of file and no terminal to prompt on.
        m_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // The CLI with stdin from `in` (a descriptor) and its own program, temp and config folders.
    std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args, int in) {
        // The descriptor stays the caller's: tests close their own after the process has ended,
        // and TearDown closes m_null.
        CliCall call;
        call.Args = args;
        call.InputFd = in;
        call.CleanEnvironment = true;
        call.Environment = {"XISOPELTA_PROGRAM_FOLDER=" + (m_dir / "program").string(),
                            "TMPDIR=" + (m_dir / "tmp").string(),
                            "XDG_CONFIG_HOME=" + (m_dir / "config").string()};
        call.Timeout = std::chrono::seconds(30);
        return std::make_unique<CliProcess>(call, m_dir.Path());
    }

    // The exit code, or -(signal) when the command was killed.
    static int Ended(CliProcess& process) {
        // The sign tells a handled signal from a fatal one. A command that catches SIGINT and
        // exits gives 130, one killed by it gives -2, so dying without clean-up cannot pass for an
        // orderly stop.
        const CliResult r = process.Wait();
        return r.signal != 0 ? -r.signal : r.code;
    }

    int NullInput() const { return m_null; }
    void TearDown() override {
        if (m_null >= 0) ::close(m_null);
    }

    std::string Err() const { return ReadAll(m_dir / "cli-stderr"); }

    // Every regular file below folder has the size of a whole one.
    static void ExpectOnlyWholeFiles(const fs::path& folder, int64_t size) {
        // An empty folder passes, but a missing one makes the iterator throw, so the folder must
        // have been created first.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(static_cast<int64_t>(e.file_size()), size) << e.path().string();
            }
        }
    }

    TempDir m_dir;
    int m_null = -1;
};

TEST_F(SignalTest, ExtractAndUploadStopTheSameWayOnEachSignal) {
    if (!PyFtpServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
    std::vector<TreeNode> files;
    // The names run from f100 to f123, so the first and last file can be told by name.
    for (int i = 0; i < 24; ++i)
        files.push_back(TreeNode::File("f" + std::to_string(100 + i), Pattern(kFileSize, i)));
    const fs::path big = m_dir / "big.iso";
    pelta::pack::WriteImageFile(TreeNode::Dir("", std::move(files)), big);
    // About a minute at the console's pace.
    const fs::path slow = m_dir / "slow.iso";
    // One file a connection, each cut short by the signal.
    std::vector<TreeNode> slowFiles;
    for (int i = 0; i < 3; ++i)
        slowFiles.push_back(TreeNode::File("big" + std::to_string(i), Pattern(4 << 20, 9 + i)));
    pelta::pack::WriteImageFile(TreeNode::Dir("", std::move(slowFiles)), slow);

    for (const SignalCase& s : kSignals) {
        SCOPED_TRACE(s.name);
        {
            SCOPED_TRACE("extract");
            // A folder per signal keeps files of the previous round from satisfying the wait below
            // at once.
            const fs::path out = m_dir / "out" / s.name;
            const auto cli = Start({"extract", "-C", out.string(), big.string()}, NullInput());
            ASSERT_GT(cli->Pid(), 0);
            ASSERT_TRUE(cli->SignalWhen(s.signal, [&] {
                std::error_code ec;
                // For a missing file file_size returns the largest possible value and sets ec, so
                // the size test alone would succeed before the file exists. Checking ec afterwards
                // rules that out.
                return fs::file_size(out / "f100", ec) > 0 && !ec;
            }));
            // The workers writing files stop at their next piece.
            const Clock::time_point signalled = Clock::now();
            // This gives 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
            EXPECT_EQ(Ended(*cli), 128 + s.signal) << Err();
            EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(1));
            EXPECT_NE(Err().find("extraction interrupted"), std::string::npos) << Err();
            ExpectOnlyWholeFiles(out, kFileSize);
            // The last file must not exist, which shows that extraction was really cut off and had
            // not simply finished.
            EXPECT_FALSE(fs::exists(out / "f123"));
        }
        {
            SCOPED_TRACE("upload");
            // At 64 KiB a second one 4 MiB file takes about 64 seconds, so all three are still
            // incomplete when the signal arrives.
            PyFtpServer server(m_dir / "console", 64 * 1024);
            ASSERT_NE(server.Port(), 0);
            const fs::path sent = m_dir / "console" / s.name / "big0";
            {
                // The inner block closes the stream, which flushes the password to disk before the
                // file is opened for reading.
                std::ofstream file(m_dir / "password.txt", std::ios::binary | std::ios::trunc);
                file << "xbox\n";
            }
            // Opened anew for each signal, because reading moves the offset and a reused
            // descriptor would start at the end.
            const int password = ::open((m_dir / "password.txt").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(password, 0);
            const auto cli = Start(
                {"upload", "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--user",
                 "xbox", "--password-stdin", "--partition", "/", "--dir", s.name, slow.string()},
                password);
            ASSERT_GT(cli->Pid(), 0);
            ASSERT_TRUE(cli->SignalWhen(s.signal, [&] {
                std::error_code ec;
                return fs::file_size(sent, ec) > 0 && !ec;
            })) << Err();
            EXPECT_EQ(Ended(*cli), 128 + s.signal) << Err();
            EXPECT_NE(Err().find("upload interrupted"), std::string::npos) << Err();
            EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "the staging folder is gone";
            // Every cut-short file was deleted on the console, each on its own connection.
            EXPECT_TRUE(fs::is_empty(sent.parent_path())) << Err();
            ::close(password);
        }
    }
}

// Bytes the process has read so far, as the system counts them.
int64_t BytesRead(pid_t pid) {
    // Each line is a name and a number, such as "rchar: 4096". That counter covers bytes returned
    // by read calls whether or not a disk was involved, so it also works for a sparse file. If the
    // process is gone the result is 0, and a wait on it stays unsatisfied.
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST_F(SignalTest, HashAndVerifyStopInTheMiddleOfTheRead) {
    // Sparse: read at the digests' speed, it would take seconds, and it costs no disk.
    const fs::path image = m_dir / "large.iso";
    // The temporary stream is closed at the end of this statement, so its byte is written before
    // the file is stretched to 2 GiB. The hole reads back as zeros.
    std::ofstream(image) << "x";
    fs::resize_file(image, int64_t{2} << 30);
    const fs::path dat = m_dir / "discs.dat";
    // A complete entry with digests of the right length, 32 hex digits for MD5 and 40 for SHA-1,
    // so that verify gets as far as reading the image.
    std::ofstream(dat)
        << "<datafile><game name=\"G\"><rom name=\"g.iso\" size=\"1\" crc=\"00000000\" "
           "md5=\"" +
               std::string(32, '0') + "\" sha1=\"" + std::string(40, '0') +
               "\"/></game></datafile>";
    for (const SignalCase& s : kSignals) {
        for (const std::string command : {"hash", "verify"}) {
            SCOPED_TRACE(std::string(s.name) + " " + command);
            const auto cli = Start(
                command == "hash"
                    ? std::vector<std::string>{"hash", image.string()}
                    : std::vector<std::string>{"verify", "--dat", dat.string(), image.string()},
                NullInput());
            ASSERT_GT(cli->Pid(), 0);
            // 64 MiB is far more than start-up reads, yet only about 3 percent of the image, so
            // the signal falls inside the digest loop.
            ASSERT_TRUE(
                cli->SignalWhen(s.signal, [&] { return BytesRead(cli->Pid()) > (64 << 20); }));
            EXPECT_EQ(Ended(*cli), 128 + s.signal) << Err();
            // Compared whole, so any further message fails. Standard output must be empty as well:
            // no digest of a partly read image may appear.
            EXPECT_EQ(Err(), "xisopelta-cli: " + command + " interrupted\n");
            EXPECT_EQ(ReadAll(m_dir / "cli-stdout"), "");
        }
    }
}

// The prompt turns echo off; a signal while it waits ends the command with echo back on. The
// prompt comes with --password-stdin on a terminal, and without it when no password is saved.
TEST_F(SignalTest, ASignalAtThePasswordPromptLeavesEchoOn) {
    for (const SignalCase& s : kSignals) {
        for (const bool fromStdin : {true, false}) {
            SCOPED_TRACE(s.name);
            SCOPED_TRACE(fromStdin ? "--password-stdin" : "no password saved");
            // The master end plays the user's side. grantpt and unlockpt have to come before the
            // other end is opened, and O_NOCTTY keeps it from becoming the test's own controlling
            // terminal.
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(master, 0);
            ASSERT_EQ(::grantpt(master), 0);
            ASSERT_EQ(::unlockpt(master), 0);
            const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(terminal, 0);
            termios before{};
            ASSERT_EQ(::tcgetattr(terminal, &before), 0);
            // Without echo on at the start, the wait below would succeed at once and the final
            // check would prove nothing.
            ASSERT_TRUE(before.c_lflag & ECHO);

            // none.iso is never created and the port is not served by the test. The prompt has to
            // come before either matters.
            std::vector<std::string> args = {
                "upload", "--host", "127.0.0.1", "--port", "1",
                "--user", "xbox",   "--dir",     "G",      (m_dir / "none.iso").string()};
            if (fromStdin) args.push_back("--password-stdin");
            const auto cli = Start(args, terminal);
            ASSERT_GT(cli->Pid(), 0);
            // Echo is a setting of the terminal, not of one descriptor, so the change made by the
            // child is visible through the descriptor held here.
            const bool prompted = cli->SignalWhen(s.signal, [&] {
                termios now{};
                return ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) == 0;
            });
            EXPECT_TRUE(prompted) << "echo was never turned off";
            // A command that never prompted might wait on the terminal, so it is killed to let
            // Ended return, which then gives -9.
            if (!prompted) ::kill(cli->Pid(), SIGKILL);
            EXPECT_EQ(Ended(*cli), prompted ? 128 + s.signal : -SIGKILL) << Err();
            termios after{};
            ASSERT_EQ(::tcgetattr(terminal, &after), 0);
            EXPECT_TRUE(after.c_lflag & ECHO);
            EXPECT_NE(Err().find("interrupted"), std::string::npos) << Err();
            ::close(terminal);
            ::close(master);
        }
    }
}

}  // namespace
