// Runs xisopelta-cli pack, repack, extract PATH... and ls PATH; the real program where a
// file-size limit or a signal stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../pack/PackFixtures.h"
#include "image/DiskLayout.h"
#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::pack::TreeNode;
using pelta::testing::ReadAll;

using pelta::testing::CliCall;
using pelta::testing::CliProcess;
using Ended = pelta::testing::CliResult;

class PackCommandTest : public ::testing::Test {
protected:
    // Starts the program. fileLimit > 0: it may write no file larger (RLIMIT_FSIZE);
    // ignoreXfsz: the write past it then fails instead of ending the program.
    std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args, rlim_t fileLimit = 0,
                                      bool ignoreXfsz = false) {
        CliCall call;
        call.Args = args;
        call.WorkingFolder = m_dir.Path();
        call.FileSizeLimit = fileLimit;
        call.IgnoreFileLimitSignal = ignoreXfsz;
        return std::make_unique<CliProcess>(call, m_dir.Path());
    }

    // Runs the commands here.
    Ended Run(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args, .WorkingFolder = m_dir.Path()}, m_dir.Path());
    }

    // What the output folder holds besides the image.
    std::vector<std::string> Leftovers() const {
        return pelta::testing::OtherFiles(m_dir / "out", {"game.iso"});
    }

    void SetUp() override { fs::create_directories(m_dir / "out"); }

    pelta::testing::TempDir m_dir;
    const std::string m_out = (m_dir / "out" / "game.iso").string();
};

TEST_F(PackCommandTest, PackedTreeExtractsToTheSameTree) {
    pelta::testing::MakeMixedTree(m_dir / "in");
    const Ended packed = Run({"pack", "--json", (m_dir / "in").string(), m_out});
    ASSERT_EQ(packed.code, 0) << packed.err;
    EXPECT_NE(packed.out.find("\"files\":707,\"folders\":14,"), std::string::npos) << packed.out;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    const Ended extracted = Run({"extract", "--json", "-C", (m_dir / "back").string(), m_out});
    ASSERT_EQ(extracted.code, 0) << extracted.err;
    EXPECT_NE(extracted.out.find("\"files\":707,\"folders\":14,"), std::string::npos);
    EXPECT_EQ(pelta::testing::ReadHostTree(m_dir / "back"),
              pelta::testing::ReadHostTree(m_dir / "in"));
}

TEST_F(PackCommandTest, ExistingOutputIsReplacedOnlyWithForce) {
    pelta::testing::PutFile(m_dir / "in" / "a.txt", "a");
    std::ofstream(m_out) << "an older image";
    const Ended refused = Run({"pack", (m_dir / "in").string(), m_out});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadAll(m_out), "an older image");

    const Ended forced = Run({"pack", "--force", (m_dir / "in").string(), m_out});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_GT(fs::file_size(m_out), 65536u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Packing a folder into itself again does not take in the image being replaced.
TEST_F(PackCommandTest, ImageInsideThePackedFolderIsLeftOut) {
    pelta::testing::PutFile(m_dir / "in" / "a.txt", "a");
    const std::string inside = (m_dir / "in" / "game.iso").string();
    ASSERT_EQ(Run({"pack", (m_dir / "in").string(), inside}).code, 0);
    ASSERT_EQ(Run({"pack", "--force", (m_dir / "in").string(), inside}).code, 0);
    EXPECT_EQ(Run({"ls", inside}).out, "file            1 a.txt\n");
}

// Each refusal names the host path, as the folder holds it, and the reason.
TEST_F(PackCommandTest, RefusedSourceLeavesNoOutput) {
    using pelta::testing::PutFile;
    struct Case {
        const char* name;
        // Makes the source (a folder also holds a file that packs) and gives the path refused.
        std::function<fs::path(const fs::path&)> make;
        std::string why;
    };
    const std::array<Case, 5> cases{{
        {"a name without a Windows-1252 form",
         [](const fs::path& in) {
             PutFile(in / "ok.txt", "fine");
             PutFile(in / "Sub" / "\xE6\x97\xA5\xE6\x9C\xAC.txt", "x");
             return in / "Sub" / "\xE6\x97\xA5\xE6\x9C\xAC.txt";
         },
         "the name has characters that Windows-1252 cannot store"},
        {"a control character",
         [](const fs::path& in) {
             PutFile(in / "ok.txt", "fine");
             PutFile(in / "Sub" /
                         "a\x01"
                         "b",
                     "x");
             return in / "Sub" / "a\\x01b";
         },
         "a name cannot hold control characters"},
        {"names equal but for case",
         [](const fs::path& in) {
             PutFile(in / "ok.txt", "fine");
             PutFile(in / "Sub" / "Ab", "x");
             PutFile(in / "Sub" / "aB", "x");
             return in / "Sub" / "aB";
         },
         "\"Ab\" and \"aB\" differ only in case, and one folder cannot hold both"},
        {"a missing folder", [](const fs::path& in) { return in; }, "it does not exist"},
        {"a file",
         [](const fs::path& in) {
             PutFile(in, "x");
             return in;
         },
         "it is not a folder"},
    }};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = m_dir / ("in" + std::to_string(n++));
        const fs::path refused = c.make(in);
        const Ended r = Run({"pack", in.string(), m_out});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "xisopelta-cli: Cannot pack " + refused.string() + ": " + c.why + "\n");
        EXPECT_FALSE(fs::exists(m_out));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// A write cut short by the file-size limit: once as a failure, once as the signal that kills.
TEST_F(PackCommandTest, FailedOrKilledPackLeavesNothing) {
    pelta::testing::PutFile(m_dir / "in" / "big.bin", pelta::testing::Pattern(4 << 20, 1));
    const Ended failed = Start({"pack", (m_dir / "in").string(), m_out}, 1 << 20, true)->Wait();
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("game.iso"), std::string::npos) << failed.err;
    // Before the first table: the image's own write, in the one form write failures take.
    const Ended early = Start({"pack", (m_dir / "in").string(), m_out}, 32 << 10, true)->Wait();
    EXPECT_EQ(early.err, "xisopelta-cli: Cannot write " + m_out + ": File too large\n");
    const Ended killed = Start({"pack", (m_dir / "in").string(), m_out}, 1 << 20, false)->Wait();
    EXPECT_EQ(killed.signal, SIGXFSZ);
    EXPECT_FALSE(fs::exists(m_out));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// SIGTERM while the image is being written: the program is held still once it has its output
// open, then told to stop.
TEST_F(PackCommandTest, TerminatedPackLeavesNothing) {
    for (int i = 0; i < 4; ++i)
        pelta::testing::PutFile(m_dir / "in" / std::to_string(i),
                                pelta::testing::Pattern(32 << 20, i));
    const auto cli = Start({"pack", (m_dir / "in").string(), m_out});
    const pid_t pid = cli->Pid();
    bool writing = false;
    for (int tries = 0; tries < 5000 && !writing; ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(pid, SIGSTOP);
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            writing = writing || target.rfind((m_dir / "out").string(), 0) == 0;
        }
        if (!writing) ::kill(pid, SIGCONT);
    }
    ASSERT_TRUE(writing) << "the pack ended before its output could be seen";
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    const Ended r = cli->Wait();
    EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m_out));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// --quiet means the same wherever it is offered, and --help says so in the same words.
TEST_F(PackCommandTest, QuietPrintsNothingButErrorsInEveryCommand) {
    pelta::testing::PutFile(m_dir / "in" / "a.txt", "a");
    // A missing tail identifier is warned about, unless quiet.
    std::vector<std::byte> tailless =
        pelta::pack::BuildImage(TreeNode::Dir("", {TreeNode::File("a.txt", "a")}));
    tailless.at(pelta::image::kDescriptorOffset + pelta::image::kDescriptorTail) = std::byte{'#'};
    const std::string image = (m_dir / "tailless.iso").string();
    pelta::testing::WriteBytes(image, tailless);
    struct Case {
        const char* name;
        std::string output;             // what each run writes
        std::vector<std::string> args;  // then --quiet, or --quiet --json
    };
    const std::string x = (m_dir / "x").string();
    const std::string p = (m_dir / "p.iso").string();
    const std::string r = (m_dir / "r.iso").string();
    const std::array<Case, 3> cases{{
        {"extract", x, {"extract", "-C", x, image}},
        {"pack", p, {"pack", (m_dir / "in").string(), p}},
        {"repack", r, {"repack", image, r}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        const Ended quiet = Run(args);
        EXPECT_EQ(quiet.code, 0) << quiet.err;
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
        EXPECT_TRUE(fs::exists(c.output));
        fs::remove_all(c.output);

        args.push_back("--json");
        const Ended json = Run(args);
        EXPECT_EQ(json.code, 0) << json.err;
        EXPECT_EQ(json.out.rfind("{\"", 0), 0u) << json.out;
        EXPECT_EQ(json.err, "");
        fs::remove_all(c.output);

        const Ended help = Run({c.name, "--help"});
        EXPECT_NE(help.out.find("Print nothing but errors: no progress, no warning, no summary "
                                "(--json still prints its object)"),
                  std::string::npos)
            << help.out;
    }
}

TEST_F(PackCommandTest, RepackRetitlesAndExtractTakesOnlyTheGivenPaths) {
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("default.xbe", pelta::testing::Xbe("Old")),
             TreeNode::File("readme.txt", "read me"),
             TreeNode::Dir("Media", {TreeNode::File("intro.bik", "movie"),
                                     TreeNode::Dir("Deep", {TreeNode::File("x.bin", "x")})}),
             TreeNode::Dir("Saves", {TreeNode::File("slot1", "s")})});
    pelta::testing::WriteBytes(m_dir / "in.iso", pelta::pack::BuildImage(tree));
    const Ended repacked =
        Run({"repack", "--json", "--title", "Fresh", (m_dir / "in.iso").string(), m_out});
    ASSERT_EQ(repacked.code, 0) << repacked.err;
    EXPECT_NE(repacked.out.find("\"files\":5,\"folders\":3,"), std::string::npos) << repacked.out;

    const fs::path back = m_dir / "back";
    const Ended some =
        Run({"extract", "--json", "-C", back.string(), m_out, "DEFAULT.XBE", "media/deep"});
    ASSERT_EQ(some.code, 0) << some.err;
    EXPECT_EQ(pelta::testing::ReadHostTree(back),
              (pelta::testing::FlatTree{{"default.xbe", pelta::testing::Xbe("Fresh")},
                                        {"Media/", ""},
                                        {"Media/Deep/", ""},
                                        {"Media/Deep/x.bin", "x"}}));
    EXPECT_NE(some.out.find("\"files\":2,\"folders\":2,\"bytes\":" +
                            std::to_string(pelta::testing::Xbe("").size() + 1)),
              std::string::npos)
        << some.out;

    const Ended missing = Run({"extract", "-C", (m_dir / "none").string(), m_out, "Media/nope"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("\"Media/nope\" is not in"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(m_dir / "none"));

    const Ended listed = Run({"ls", m_out, "Media"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.out,
              "folder       2048 Media/Deep\nfile            1 Media/Deep/x.bin\n"
              "file            5 Media/intro.bik\n");
    EXPECT_EQ(Run({"ls", m_out, "Saves/none"}).code, 1);
}

}  // namespace
