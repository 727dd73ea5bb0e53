// Runs xisopelta-cli extract on images built by the image writer; the real program where a
// signal stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/FullDisc.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::pack::TreeNode;
using pelta::testing::ReadAll;
using pelta::testing::TempDir;

using Result = pelta::testing::CliResult;

// 600 bytes: the summary line counts them.
std::string Xbe(std::string_view title) {
    return pelta::testing::Xbe(title, 600);
}

class ExtractCommandTest : public ::testing::Test {
protected:
    // Starts the program in folder cwd (stdin empty; stdout and stderr into files).
    std::unique_ptr<pelta::testing::CliProcess> Start(const std::vector<std::string>& args,
                                                      const fs::path& cwd) {
        pelta::testing::CliCall call;
        call.Args = args;
        call.WorkingFolder = cwd;
        return std::make_unique<pelta::testing::CliProcess>(call, m_dir.Path());
    }

    // Runs the commands here, in the work folder.
    Result Run(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args, .WorkingFolder = Work()}, m_dir.Path());
    }

    fs::path Work() const { return m_dir / "work"; }
    void SetUp() override { fs::create_directories(Work()); }

    fs::path WriteImage(const TreeNode& tree, const std::string& name = "My Game.iso") {
        const fs::path path = Work() / name;
        pelta::pack::WriteImageFile(tree, path);
        return path;
    }

    TempDir m_dir;
};

const TreeNode kTree = TreeNode::Dir(
    "", {
            TreeNode::File("DEFAULT.XBE", Xbe("Old")),
            TreeNode::File("empty", ""),
            TreeNode::Dir("data", {TreeNode::File("level.dat", std::string(70000, 'L'))}),
        });

struct SuccessCase {
    const char* name;
    std::vector<std::string> args;  // before the image
    const char* folder;             // relative to the working folder
    std::string title;              // expected in DEFAULT.XBE
    bool summary = true;            // printed on stdout
};

TEST_F(ExtractCommandTest, ExtractsAndPrintsOnlyTheSummaryWhenNotOnATerminal) {
    const std::array<SuccessCase, 4> cases{{
        {"default folder", {}, "My Game", "Old"},
        {"-C", {"-C", "out/here"}, "out/here", "Old"},
        {"--title", {"--title", "Neu", "-C", "titled"}, "titled", "Neu"},
        {"--quiet", {"--quiet", "-C", "quiet"}, "quiet", "Old", false},
    }};
    const fs::path image = WriteImage(kTree);
    // The destination is the user's: it is made as mkdir -p makes it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const SuccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"extract"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(image.filename().string());
        const Result r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.summary) {
            EXPECT_EQ(r.out.rfind("Extracted 3 files and 1 folder, 70600 bytes, into ", 0), 0u)
                << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        } else {
            EXPECT_EQ(r.out, "");
        }
        const fs::path folder = Work() / c.folder;
        EXPECT_EQ(ReadAll(folder / "data" / "level.dat"), std::string(70000, 'L'));
        EXPECT_TRUE(fs::is_regular_file(folder / "empty"));
        EXPECT_EQ(ReadAll(folder / "DEFAULT.XBE"), Xbe(c.title));
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
    }
}

// Any title the field can hold goes in as UTF-16 and reads back the same with info.
TEST_F(ExtractCommandTest, TitleIsStoredAsUtf16AndReadsBackTheSame) {
    const std::string title = "\u20ac Caf\u00e9 \u4e2d\u6587 \U0001F3AE";
    const Result r = Run({"extract", "--title", title, "-C", "t", WriteImage(kTree).string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string xbe = ReadAll(Work() / "t" / "DEFAULT.XBE");
    ASSERT_EQ(xbe.size(), 600u);
    // U+20AC, not the Windows-1252 byte 0x80; the emoji as its surrogate pair.
    EXPECT_EQ(xbe.substr(412, 4), std::string("\xAC\x20 \0", 4));
    EXPECT_EQ(xbe.substr(412 + 2 * 10, 4), std::string("\x3C\xD8\xAE\xDF", 4));
    EXPECT_EQ(xbe.substr(412 + 2 * 12), std::string(80 - 24, '\0') + Xbe("").substr(492));

    pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(Work() / "t"), Work() / "t.iso");
    const Result info = Run({"info", "--json", (Work() / "t.iso").string()});
    EXPECT_NE(info.out.find("\"titles\":[\"" + title + "\"]"), std::string::npos) << info.out;
}

TEST_F(ExtractCommandTest, FailuresExitWithOneAndTheReasonOnStderr) {
    { std::ofstream(Work() / "small.iso") << std::string(1000, 'x'); }
    std::string plain(70000, '\0');
    { std::ofstream(Work() / "plain.iso", std::ios::binary) << plain; }
    const std::array<std::pair<const char*, const char*>, 3> cases{{
        {"missing.iso", "missing.iso"},
        {"small.iso", "too small"},
        {"plain.iso", "header identifier"},
    }};
    for (const auto& [image, reason] : cases) {
        SCOPED_TRACE(image);
        const Result r = Run({"extract", "-C", "out", image});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
    for (const std::string& title : {std::string(41, 't'), std::string(39, 't') + "\U0001F3AE"}) {
        const Result r =
            Run({"extract", "--title", title, "-C", "long", WriteImage(kTree).string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("at most 40 UTF-16 code units"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Work() / "long"));
    }
}

// Ctrl-C aborts at the next test, like the Abort button, and the exit code says so.
TEST_F(ExtractCommandTest, InterruptAbortsWithExitCode130) {
    std::vector<TreeNode> files;
    for (int i = 0; i < 32; ++i)
        files.push_back(TreeNode::File("f" + std::to_string(100 + i), std::string(8 << 20, 'z')));
    const fs::path image = WriteImage(TreeNode::Dir("", std::move(files)), "big.iso");
    const fs::path out = Work() / "big";

    const auto cli = Start({"extract", image.string()}, Work());
    ASSERT_TRUE(cli->SignalWhen(SIGINT, [&] {
        std::error_code ec;
        return fs::file_size(out / "f100", ec) > 0 && !ec;
    }));
    const Result r = cli->Wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out / "f131") && fs::file_size(out / "f131") == (8u << 20));
}

TEST_F(ExtractCommandTest, FullDiscImagesWorkAsTrimmedOnes) {
    const std::vector<std::byte> game = pelta::pack::BuildImage(kTree);
    for (const pelta::testing::DiscLayoutCase& c : pelta::testing::kDiscLayouts) {
        SCOPED_TRACE(c.name);
        const fs::path image = Work() / (std::string(c.name) + ".iso");
        pelta::testing::WriteFullDisc(image, game, c.offset, {.tail = 8192});

        const Result info = Run({"info", "--json", image.string()});
        EXPECT_EQ(info.code, 0) << info.err;
        EXPECT_NE(info.out.find(R"("tail_ok":true,"layout":")" + std::string(c.name) +
                                R"(","partition_offset":)" + std::to_string(c.offset) +
                                R"(,"files":3,"folders":1,"total_size":70600,)"),
                  std::string::npos)
            << info.out;
        const Result text = Run({"info", image.string()});
        EXPECT_NE(text.out.find("Layout:      " + std::string(c.name) +
                                " (game partition at byte " + std::to_string(c.offset) + ")\n"),
                  std::string::npos)
            << text.out;

        const Result ls = Run({"ls", image.string()});
        EXPECT_EQ(ls.code, 0) << ls.err;
        EXPECT_EQ(ls.out,
                  "folder       2048 data\nfile        70000 data/level.dat\nfile          600 "
                  "DEFAULT.XBE\nfile            0 empty\n");

        const Result extract = Run({"extract", "-C", c.name, image.string()});
        EXPECT_EQ(extract.code, 0) << extract.err;
        EXPECT_EQ(ReadAll(Work() / c.name / "data" / "level.dat"), std::string(70000, 'L'));
        EXPECT_EQ(ReadAll(Work() / c.name / "DEFAULT.XBE"), Xbe("Old"));
        EXPECT_TRUE(fs::is_regular_file(Work() / c.name / "empty"));
    }
}

}  // namespace
