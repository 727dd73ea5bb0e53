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

// Tests the commands end to end: each case builds a host folder or an image under a temporary
// folder, runs a command on it, and checks the exit code, the captured text and what is left on
// disk. Run serves the ordinary cases, while Start hands back a process that can be given a
// file-size limit or sent signals before Wait collects its result. What one command wrote is often
// read back by another, such as extract or ls, so a failure may lie in either. Lines splits the
// output of runs over several images, which print one line per image.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        // Without a further newline end is npos, and substr cuts the oversized count down to the
        // rest of the text. For "a\nb" the pieces are "a" from 0 and "b" from 2.
        const size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        // A final newline moves from to text.size() and ends the loop, so "a\n" gives one line and
        // no empty one after it. An empty line in the middle is kept.
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Each test gets a fixture and a temporary folder of its own. Sources belong directly under m_dir
// and the image under m_dir/out, so that whatever turns up in out was put there by the command.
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
        // The caller owns the process. Start(...)->Wait() in one expression also works, since the
        // temporary pointer lives until the whole statement is done.
        return std::make_unique<CliProcess>(call, m_dir.Path());
    }

    // Runs the commands here.
    Ended Run(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args, .WorkingFolder = m_dir.Path()}, m_dir.Path());
    }

    // What the output folder holds besides the image.
    std::vector<std::string> Leftovers() const {
        // game.iso is not reported even when it should not be there, so tests of a failed run also
        // check that m_out does not exist.
        return pelta::testing::OtherFiles(m_dir / "out", {"game.iso"});
    }

    // Only the folder is made. A test that needs an older image at m_out writes it itself.
    void SetUp() override { fs::create_directories(m_dir / "out"); }

    pelta::testing::TempDir m_dir;
    // Built from m_dir, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const std::string m_out = (m_dir / "out" / "game.iso").string();
};

TEST_F(PackCommandTest, PackedTreeExtractsToTheSameTree) {
    pelta::testing::MakeMixedTree(m_dir / "in");
    const Ended packed = Run({"pack", "--json", (m_dir / "in").string(), m_out});
    ASSERT_EQ(packed.code, 0) << packed.err;
    // The counts are those of MakeMixedTree. A change to that tree must be followed here, in the
    // extract check below and in the test that repacks several images.
    EXPECT_NE(packed.out.find("\"files\":707,\"folders\":14,"), std::string::npos) << packed.out;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    const Ended extracted = Run({"extract", "--json", "-C", (m_dir / "back").string(), m_out});
    ASSERT_EQ(extracted.code, 0) << extracted.err;
    EXPECT_NE(extracted.out.find("\"files\":707,\"folders\":14,"), std::string::npos);
    // Whole trees are compared, so a file that is missing, added or changed fails the test alike.
    EXPECT_EQ(pelta::testing::ReadHostTree(m_dir / "back"),
              pelta::testing::ReadHostTree(m_dir / "in"));
}

TEST_F(PackCommandTest, ExistingOutputIsReplacedOnlyWithForce) {
    pelta::testing::PutFile(m_dir / "in" / "a.txt", "a");
    std::ofstream(m_out) << "an older image";
    const Ended refused = Run({"pack", (m_dir / "in").string(), m_out});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    // The refusal must come before the output is touched: the old bytes are still there, not
    // merely a file of that name.
    EXPECT_EQ(ReadAll(m_out), "an older image");

    const Ended forced = Run({"pack", "--force", (m_dir / "in").string(), m_out});
    EXPECT_EQ(forced.code, 0) << forced.err;
    // The old text was 14 bytes long, so this size can only come from a newly written image.
    EXPECT_GT(fs::file_size(m_out), 65536u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Packing a folder into itself again does not take in the image being replaced.
TEST_F(PackCommandTest, ImageInsideThePackedFolderIsLeftOut) {
    pelta::testing::PutFile(m_dir / "in" / "a.txt", "a");
    // The output lies in the folder being packed, so the second run finds the first run's image
    // among its sources.
    const std::string inside = (m_dir / "in" / "game.iso").string();
    ASSERT_EQ(Run({"pack", (m_dir / "in").string(), inside}).code, 0);
    ASSERT_EQ(Run({"pack", "--force", (m_dir / "in").string(), inside}).code, 0);
    // The whole listing is compared, so neither the old image nor a temporary file written beside
    // it may have been taken in.
    EXPECT_EQ(Run({"ls", inside}).out, "file            1 a.txt\n");
}

// Each refusal names the host path, as the folder holds it, and the reason.
TEST_F(PackCommandTest, RefusedSourceLeavesNoOutput) {
    using pelta::testing::PutFile;
    struct Case {
        const char* name;
        // Makes the source (a folder also holds a file that packs) and gives the path refused.
        std::function<fs::path(const fs::path&)> make;
        // The text that follows the path in the message, without the final newline.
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
             // The literal is split because a hex escape takes every hex digit that follows:
             // "\x01b" would be the single character 0x1B instead of 0x01 and then b.
             PutFile(in / "Sub" /
                         "a\x01"
                         "b",
                     "x");
             // The message spells the control character out, so the path expected here holds a
             // backslash, x, 0 and 1 where the file's name has the one byte.
             return in / "Sub" / "a\\x01b";
         },
         "a name cannot hold control characters"},
        {"names equal but for case",
         [](const fs::path& in) {
             PutFile(in / "ok.txt", "fine");
             PutFile(in / "Sub" / "Ab", "x");
             // Needs a host file system that tells upper from lower case; on another one this
             // would write to Ab again and leave nothing to refuse.
             PutFile(in / "Sub" / "aB", "x");
             // Of the two, the one named in the path is the later in byte order: 'A' is 0x41 and
             // 'a' is 0x61, so Ab comes before aB.
             return in / "Sub" / "aB";
         },
         "\"Ab\" and \"aB\" differ only in case, and one folder cannot hold both"},
        {"a missing folder", [](const fs::path& in) { return in; }, "it does not exist"},
        {"a file",
         [](const fs::path& in) {
             // The source path itself becomes a regular file, with no folder around the content.
             PutFile(in, "x");
             return in;
         },
         "it is not a folder"},
    }};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source for each case, in0 to in4, so that the bad name of one case cannot cause
        // the refusal of the next.
        const fs::path in = m_dir / ("in" + std::to_string(n++));
        const fs::path refused = c.make(in);
        const Ended r = Run({"pack", in.string(), m_out});
        EXPECT_EQ(r.code, 1);
        // All of stderr is compared, so a second message or a warning would fail the test too.
        EXPECT_EQ(r.err, "xisopelta-cli: Cannot pack " + refused.string() + ": " + c.why + "\n");
        EXPECT_FALSE(fs::exists(m_out));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// A write cut short by the file-size limit: once as a failure, once as the signal that kills.
TEST_F(PackCommandTest, FailedOrKilledPackLeavesNothing) {
    // 4 MiB of content against a limit of 1 MiB, so the limit is met in the middle of the file's
    // data.
    pelta::testing::PutFile(m_dir / "in" / "big.bin", pelta::testing::Pattern(4 << 20, 1));
    // With SIGXFSZ ignored, the write past the limit returns the error EFBIG, and the program can
    // report it and exit by itself.
    const Ended failed = Start({"pack", (m_dir / "in").string(), m_out}, 1 << 20, true)->Wait();
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("game.iso"), std::string::npos) << failed.err;
    // Before the first table: the image's own write, in the one form write failures take.
    const Ended early = Start({"pack", (m_dir / "in").string(), m_out}, 32 << 10, true)->Wait();
    // "File too large" is the system's text for EFBIG.
    EXPECT_EQ(early.err, "xisopelta-cli: Cannot write " + m_out + ": File too large\n");
    const Ended killed = Start({"pack", (m_dir / "in").string(), m_out}, 1 << 20, false)->Wait();
    // Here the signal keeps its default action and ends the process, so the result is a signal
    // number and not an exit code.
    EXPECT_EQ(killed.signal, SIGXFSZ);
    // Checked once for all three runs: had any of them left an image, it would still be here.
    EXPECT_FALSE(fs::exists(m_out));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// SIGTERM while the image is being written: the program is held still once it has its output
// open, then told to stop. A compressed image leaves none of its slices either.
TEST_F(PackCommandTest, TerminatedPackLeavesNothing) {
    // 128 MiB in all, so that writing lasts long enough for the loop below to catch the program at
    // it.
    for (int i = 0; i < 4; ++i)
        pelta::testing::PutFile(m_dir / "in" / std::to_string(i),
                                pelta::testing::Pattern(32 << 20, i));
    const std::string source = (m_dir / "source.iso").string();
    // The repack case reads this image. It lies outside m_dir/out, where it would be taken for
    // something left behind.
    ASSERT_EQ(Run({"pack", (m_dir / "in").string(), source}).code, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::array<Case, 3> cases{{
        {"pack", {"pack", (m_dir / "in").string(), m_out}},
        {"repack into a CCI image", {"repack", "--format", "cci", source, m_out}},
        {"pack into a CSO image", {"pack", "--format", "cso", (m_dir / "in").string(), m_out}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cli = Start(c.args);
        const pid_t pid = cli->Pid();
        bool writing = false;
        // Each try lets the program run for at least 200 microseconds, stops it and looks at its
        // open files. 5000 tries allow at least a second for the output to appear.
        for (int tries = 0; tries < 5000 && !writing; ++tries) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(pid, SIGSTOP);
            // The process may end between two looks. With an error code, a folder that cannot be
            // opened gives an empty loop instead of an exception.
            std::error_code ec;
            for (const auto& fd :
                 fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                // Each entry in /proc/PID/fd is a link to the open file's path. If the link cannot
                // be read the path is empty and does not match.
                const std::string target = fs::read_symlink(fd.path(), ec).string();
                // Any file below the output folder counts, not just m_out, since the data may go
                // to a file of another name first.
                writing = writing || target.rfind((m_dir / "out").string(), 0) == 0;
            }
            // Once the output is seen the program is left stopped, so it cannot finish before
            // SIGTERM is sent. SIGTERM then waits until SIGCONT lets the process run again.
            if (!writing) ::kill(pid, SIGCONT);
        }
        ASSERT_TRUE(writing) << "the run ended before its output could be seen";
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        const Ended r = cli->Wait();
        // An ordinary exit with 128 + 15 = 143: the program took the signal itself and had the
        // chance to report it, instead of being killed.
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
        EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(m_out));
        // No name is excepted here, so a slice with a number in its name is found as well.
        EXPECT_EQ(pelta::testing::OtherFiles(m_dir / "out", {}), std::vector<std::string>{});
    }
}

// --quiet means the same wherever it is offered, and --help says so in the same words.
TEST_F(PackCommandTest, QuietPrintsNothingButErrorsInEveryCommand) {
    pelta::testing::PutFile(m_dir / "in" / "a.txt", "a");
    // A missing tail identifier is warned about, unless quiet.
    std::vector<std::byte> tailless =
        pelta::pack::BuildImage(TreeNode::Dir("", {TreeNode::File("a.txt", "a")}));
    // One changed byte is enough to spoil the identifier, while the image can still be read. The
    // extract and repack cases use it to have a warning that --quiet must hold back.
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
        // pack refuses an output that exists unless --force is given, so the --json run needs the
        // place empty again.
        fs::remove_all(c.output);

        args.push_back("--json");
        const Ended json = Run(args);
        EXPECT_EQ(json.code, 0) << json.err;
        // rfind with position 0 matches only at the start, so nothing may be printed before the
        // JSON object.
        EXPECT_EQ(json.out.rfind("{\"", 0), 0u) << json.out;
        EXPECT_EQ(json.err, "");
        fs::remove_all(c.output);

        const Ended help = Run({c.name, "--help"});
        // One sentence is looked for in the help of all three commands, so rewording it means
        // changing each of them and this test.
        EXPECT_NE(help.out.find("Print nothing but errors: no progress, no warning, no summary "
                                "(--json still prints its object)"),
                  std::string::npos)
            << help.out;
    }
}

// xISO to CCI or CSO and back, through the commands, gives the very bytes; pack writes the same
// compressed image as a repack of its xISO.
TEST_F(PackCommandTest, CompressedImagesRoundTripByteForByte) {
    pelta::testing::MakeMixedTree(m_dir / "in");
    // A long run of one byte compresses well, which gives the size comparison below a clear
    // difference.
    pelta::testing::PutFile(m_dir / "in" / "text.txt", std::string(300000, 't'));
    const std::string xiso = (m_dir / "game.iso").string();
    ASSERT_EQ(Run({"pack", (m_dir / "in").string(), xiso}).code, 0);
    for (const std::string format : {"cci", "cso"}) {
        SCOPED_TRACE(format);
        const std::string packed = (m_dir / ("packed." + format)).string();
        const std::string repacked = (m_dir / ("repacked." + format)).string();
        const std::string back = (m_dir / ("back-" + format + ".iso")).string();
        const Ended p = Run({"pack", "--format", format, (m_dir / "in").string(), packed});
        ASSERT_EQ(p.code, 0) << p.err;
        const Ended r =
            Run({"repack", "--json", "--format", format, "--level", "9", xiso, repacked});
        ASSERT_EQ(r.code, 0) << r.err;
        // The closing bracket right after the path is part of the check: the image must be a
        // single slice.
        EXPECT_NE(r.out.find("\"format\":\"" + format + "\",\"slices\":[\"" + repacked + "\"]"),
                  std::string::npos)
            << r.out;
        EXPECT_LT(fs::file_size(repacked), fs::file_size(xiso));
        const Ended b = Run({"repack", "--format", "xiso", repacked, back});
        ASSERT_EQ(b.code, 0) << b.err;
        EXPECT_TRUE(ReadAll(back) == ReadAll(xiso));
        // Compressing the restored xISO with the same format and level must give the same file
        // again. The level has to match the first repack's 9 for that to hold.
        const Ended again = Run({"repack", "--format", format, "--level", "9", back,
                                 (m_dir / ("again." + format)).string()});
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_TRUE(ReadAll(m_dir / ("again." + format)) == ReadAll(repacked));
        // The next repack writes to the same path, so the earlier result is removed first and
        // cannot pass for the new one.
        fs::remove(back);
        // No format is given here, and the compressed input must still come out as a plain xISO.
        ASSERT_EQ(Run({"repack", packed, back}).code, 0);
        EXPECT_TRUE(ReadAll(back) == ReadAll(xiso));
    }
    // A bad option value is a usage error and ends with 2, where a run that fails at its work ends
    // with 1.
    EXPECT_EQ(Run({"repack", "--format", "zip", xiso, m_out}).code, 2);
    EXPECT_EQ(Run({"repack", "--level", "13", xiso, m_out}).code, 2);
}

// The dashboard update is left out of what extract, repack and pack write, found as the
// console finds names, and reported; without the flag it stays.
TEST_F(PackCommandTest, SkipUpdateLeavesTheUpdateFolderOutAndSaysSo) {
    // The folder's name is in capitals to show that case does not matter. The file named
    // $SystemUpdate inside Media must stay, being neither a folder nor in the root.
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("default.xbe", pelta::testing::Xbe("Game")),
             TreeNode::Dir("$SYSTEMUPDATE", {TreeNode::File("xboxupd.xbe", std::string(5000, 'u')),
                                             TreeNode::Dir("Sub", {TreeNode::File("a", "aa")})}),
             TreeNode::Dir("Media", {TreeNode::File("$SystemUpdate", "a file, kept")})});
    const std::string image = (m_dir / "in.iso").string();
    pelta::testing::WriteBytes(image, pelta::pack::BuildImage(tree));
    pelta::testing::PutFile(m_dir / "host" / "default.xbe", "x");
    // With the folder itself this makes the 1 file, 1 folder and 1 byte expected from pack; the
    // link added next is not counted.
    pelta::testing::PutFile(m_dir / "host" / "$SystemUpdate" / "xboxupd.xbe", "u");
    // Whatever lies in the update folder is not read, so it cannot refuse the pack.
    fs::create_symlink("/etc/hostname", m_dir / "host" / "$SystemUpdate" / "link");
    const std::string x = (m_dir / "x").string();
    const std::string r = (m_dir / "r.cci").string();
    const std::string p = (m_dir / "p.iso").string();
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> args;         // then --skip-update
        // Called only after a run, and before its output is removed, since it reads what is on
        // disk at that moment.
        std::function<std::string()> written;  // what the output holds, listed
        std::string skipped;                   // the line that says what was left out
        std::string json;                      // the same in --json
    };
    // The update folder counts itself: $SYSTEMUPDATE and Sub are the 2 folders, xboxupd.xbe and a
    // the 2 files, with 5000 + 2 = 5002 bytes.
    const std::string imageSkipped = "Skipped $SYSTEMUPDATE (2 files and 2 folders, 5002 bytes)\n";
    const std::string imageJson =
        "\"skipped_update\":{\"name\":\"$SYSTEMUPDATE\",\"files\":2,\"folders\":2,\"bytes\":5002}";
    const std::array<Case, 3> cases{{
        {"extract",
         x,
         {"extract", "-C", x, image},
         [&] {
             std::string names;
             for (const auto& [path, data] : pelta::testing::ReadHostTree(x)) names += path + " ";
             return names;
         },
         imageSkipped,
         imageJson},
        {"repack",
         r,
         {"repack", "--format", "cci", image, r},
         [&] {
             return Run({"ls", r}).out;
         },
         imageSkipped,
         imageJson},
        {"pack",
         p,
         {"pack", (m_dir / "host").string(), p},
         [&] {
             return Run({"ls", p}).out;
         },
         "Skipped $SystemUpdate (1 file and 1 folder, 1 byte)\n",
         "\"skipped_update\":{\"name\":\"$SystemUpdate\",\"files\":1,\"folders\":1,\"bytes\":1}"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--skip-update");
        const Ended skipping = Run(args);
        ASSERT_EQ(skipping.code, 0) << skipping.err;
        EXPECT_NE(skipping.out.find(c.skipped), std::string::npos) << skipping.out;
        const std::string written = c.written();
        EXPECT_EQ(written.find("xboxupd"), std::string::npos) << written;
        // Finds entries left below the image's folder even if xboxupd.xbe is gone, such as
        // $SYSTEMUPDATE/Sub/a.
        EXPECT_EQ(written.find("UPDATE/"), std::string::npos) << written;
        fs::remove_all(c.output);
        args.push_back("--json");
        const Ended json = Run(args);
        EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
        fs::remove_all(c.output);
        if (std::string(c.name) == "pack") continue;  // the link refuses a pack that reads it
        // c.args was copied and not changed, so this run has neither --skip-update nor --json.
        const Ended keeping = Run(c.args);
        ASSERT_EQ(keeping.code, 0) << keeping.err;
        EXPECT_EQ(keeping.out.find("Skipped"), std::string::npos) << keeping.out;
        EXPECT_NE(c.written().find("xboxupd"), std::string::npos);
        fs::remove_all(c.output);
    }
    // A file by that name, or the folder below the root, is not the update.
    const Ended media = Run({"extract", "--skip-update", "-C", x, image, "Media"});
    // Only Media was asked for, so the update folder was not part of the work and there is nothing
    // to report as skipped.
    EXPECT_EQ(media.out.find("Skipped"), std::string::npos) << media.out;
    EXPECT_EQ(ReadAll(m_dir / "x" / "Media" / "$SystemUpdate"), "a file, kept");
}

// Several images into one folder: one line each in the order given, the bad one named and the
// others written; --jobs writes the same bytes.
TEST_F(PackCommandTest, SeveralImagesGoOnPastABadOne) {
    pelta::testing::MakeMixedTree(m_dir / "tree");
    const std::string good = (m_dir / "good.iso").string();
    ASSERT_EQ(Run({"pack", (m_dir / "tree").string(), good}).code, 0);
    const std::string other = (m_dir / "other.1.cci").string();
    // Only a subfolder is packed, so the two good images differ and a mix-up of their outputs
    // would show.
    ASSERT_EQ(Run({"pack", "--format", "cci", (m_dir / "tree" / "Many").string(),
                   (m_dir / "other.cci").string()})
                  .code,
              0);
    fs::rename(m_dir / "other.cci", other);  // a slice's name: the output drops its number
    const std::string bad = (m_dir / "bad.iso").string();
    // Long enough to get past the check for images that are too short, so the refusal is about the
    // missing identifier.
    pelta::testing::PutFile(bad, std::string(100000, 'b'));
    const fs::path one = m_dir / "one", many = m_dir / "many";
    const Ended r = Run({"repack", "--format", "cso", "-o", one.string(), good, bad, other});
    // One bad image makes the whole run end with 1, although the other two are written.
    EXPECT_EQ(r.code, 1);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind(good + ": repacked 707 files and 14 folders into " +
                                 (one / "good.cso").string() + " (CSO, ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1],
              bad + ": error: " + bad + " is not an xISO image: its header identifier is missing");
    EXPECT_EQ(lines[2].rfind(other + ": repacked ", 0), 0u) << lines[2];
    EXPECT_NE(r.err.find("1 of 3 images could not be repacked: " + bad), std::string::npos)
        << r.err;
    // other.1.cci became other.cso, and the bad image left neither bad.cso nor a partial file.
    EXPECT_EQ(pelta::testing::OtherFiles(one, {"good.cso", "other.cso"}),
              std::vector<std::string>{});

    const Ended jobs = Run({"repack", "--format", "cso", "--jobs", "3", "--json", "-o",
                            many.string(), good, bad, other});
    EXPECT_EQ(jobs.code, 1);
    const std::vector<std::string> objects = Lines(jobs.out);
    // With three jobs the images may finish in any order; the objects must still come in the order
    // of the arguments.
    ASSERT_EQ(objects.size(), 3u) << jobs.out;
    EXPECT_EQ(objects[0].rfind("{\"input\":\"" + good + "\",\"status\":\"repacked\",\"image\":", 0),
              0u)
        << objects[0];
    // In an error object "image" stands before "status", the other way round than in a repacked
    // one, and these prefix checks depend on that order.
    EXPECT_EQ(objects[1].rfind("{\"input\":\"" + bad + "\",\"image\":\"" +
                                   (many / "bad.cso").string() + "\",\"status\":\"error\"",
                               0),
              0u)
        << objects[1];
    for (const char* name : {"good.cso", "other.cso"})
        EXPECT_TRUE(ReadAll(many / name) == ReadAll(one / name)) << name;

    // Several inputs without -o are a usage error.
    EXPECT_EQ(Run({"repack", good, bad, other}).code, 2);
    // Both inputs would be written to one/good.cso, so the clash must be reported instead of one
    // result replacing the other.
    const Ended same = Run({"repack", "-o", one.string(), good, good});
    EXPECT_EQ(same.code, 1);
    EXPECT_NE(same.out.find("is written there too"), std::string::npos) << same.out;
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
    // All entries are counted at every depth: five files, and the folders Media, Deep and Saves.
    EXPECT_NE(repacked.out.find("\"files\":5,\"folders\":3,"), std::string::npos) << repacked.out;
    // Streamed into a compressed image, the title is laid over the same bytes.
    const std::string cci = (m_dir / "retitled.cci").string();
    ASSERT_EQ(
        Run({"repack", "--format", "cci", "--title", "Fresh", (m_dir / "in.iso").string(), cci})
            .code,
        0);
    const std::string unpacked = (m_dir / "unpacked.iso").string();
    ASSERT_EQ(Run({"repack", cci, unpacked}).code, 0);
    // Both ways of retitling must agree on every byte, not just on the title.
    EXPECT_TRUE(ReadAll(unpacked) == ReadAll(m_out));

    const fs::path back = m_dir / "back";
    // The paths are given in another case than the image has. What is written keeps the image's
    // own spelling, as the tree below shows.
    const Ended some =
        Run({"extract", "--json", "-C", back.string(), m_out, "DEFAULT.XBE", "media/deep"});
    ASSERT_EQ(some.code, 0) << some.err;
    // Media is created only because Deep lies in it; its other file, intro.bik, must not appear.
    EXPECT_EQ(pelta::testing::ReadHostTree(back),
              (pelta::testing::FlatTree{{"default.xbe", pelta::testing::Xbe("Fresh")},
                                        {"Media/", ""},
                                        {"Media/Deep/", ""},
                                        {"Media/Deep/x.bin", "x"}}));
    // default.xbe and x.bin are the 2 files, Media and Deep the 2 folders. The sum takes the size
    // of an untitled Xbe plus 1 byte, so it relies on the title not changing that size.
    EXPECT_NE(some.out.find("\"files\":2,\"folders\":2,\"bytes\":" +
                            std::to_string(pelta::testing::Xbe("").size() + 1)),
              std::string::npos)
        << some.out;

    const Ended missing = Run({"extract", "-C", (m_dir / "none").string(), m_out, "Media/nope"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("\"Media/nope\" is not in"), std::string::npos) << missing.err;
    // The unknown path is found out before anything is written, so not even the target folder is
    // created.
    EXPECT_FALSE(fs::exists(m_dir / "none"));

    const Ended listed = Run({"ls", m_out, "Media"});
    EXPECT_EQ(listed.code, 0);
    // Media itself is not listed, paths start at the image's root, and a folder's contents follow
    // right after it.
    EXPECT_EQ(listed.out,
              "folder       2048 Media/Deep\nfile            1 Media/Deep/x.bin\n"
              "file            5 Media/intro.bik\n");
    EXPECT_EQ(Run({"ls", m_out, "Saves/none"}).code, 1);
}

}  // namespace
