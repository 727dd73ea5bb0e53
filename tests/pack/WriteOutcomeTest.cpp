// A write that is refused, fails or is stopped leaves no file behind, and an existing file is
// replaced only when asked.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "PackFixtures.h"
#include "base/Error.h"
#include "base/UniqueFd.h"
#include "pack/ImageWriter.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using pack::TreeNode;
using pack::WriteEnd;
using testing::ErrorOf;

TreeNode ThreeBigFiles() {
    return TreeNode::Dir("", {TreeNode::File("a", std::string(3 << 20, 'a')),
                              TreeNode::File("b", std::string(3 << 20, 'b')),
                              TreeNode::File("c", std::string(3 << 20, 'c'))});
}

// The image is written unnamed, or under a hidden name as where the file system has no unnamed
// files; either way only a complete image ever appears.
class WriteOutcomeWay : public ::testing::TestWithParam<bool> {
protected:
    pack::WriterOptions Options() const {
        pack::WriterOptions options;
        options.UnnamedOutput = GetParam();
        return options;
    }
    // What the folder shows while the image of out.iso is written: nothing, or its hidden file.
    void ExpectWritingShows(const std::vector<std::string>& others) const {
        ExpectWritingShows(others, GetParam());
    }
    static void ExpectWritingShows(const std::vector<std::string>& others, bool unnamed) {
        if (unnamed) {
            EXPECT_EQ(others, std::vector<std::string>{});
            return;
        }
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(others[0].rfind(".out.iso.part-", 0), 0u) << others[0];
        EXPECT_EQ(others[0].size(), std::string(".out.iso.part-XXXXXX").size()) << others[0];
    }
};

INSTANTIATE_TEST_SUITE_P(, WriteOutcomeWay, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Hidden"; });

TEST_P(WriteOutcomeWay, StoppedWriteLeavesNothing) {
    testing::TempDir dir;
    pack::WriterOptions options = Options();
    int64_t seen = 0;
    std::vector<std::string> writing;
    options.Progress = [&](int64_t done) { seen = done; };
    options.Stop = [&] {
        if (seen > 0) writing = testing::OtherFiles(dir.Path(), {});
        return seen > 0;
    };
    EXPECT_EQ(pack::WriteImageFile(ThreeBigFiles(), dir / "out.iso", options), WriteEnd::Stopped);
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, int64_t{9} << 20);
    ExpectWritingShows(writing);
    EXPECT_EQ(testing::OtherFiles(dir.Path(), {}), std::vector<std::string>{});
}

TEST_P(WriteOutcomeWay, FailedWriteLeavesNothing) {
    testing::TempDir dir;
    testing::PutFile(dir / "in" / "first", std::string(3 << 20, 'x'));
    testing::PutFile(dir / "in" / "second", std::string(3 << 20, 'y'));
    const TreeNode tree = pack::TreeFromFolder(dir / "in");
    pack::WriterOptions options = Options();
    std::vector<std::string> writing;
    // The second file shrinks after it was measured.
    options.Progress = [&](int64_t) {
        writing = testing::OtherFiles(dir.Path(), {"in"});
        fs::resize_file(dir / "in" / "second", 10);
    };
    const std::string error =
        ErrorOf([&] { pack::WriteImageFile(tree, dir / "out.iso", options); });
    EXPECT_NE(error.find("second"), std::string::npos) << error;
    EXPECT_NE(error.find("changed"), std::string::npos) << error;
    ExpectWritingShows(writing);
    EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in"}), std::vector<std::string>{});
}

TEST_P(WriteOutcomeWay, ExistingFileIsReplacedOnlyWhenAsked) {
    testing::TempDir dir;
    std::ofstream(dir / "out.iso") << "keep me";
    pack::WriterOptions options = Options();
    options.Overwrite = false;
    const TreeNode tree = TreeNode::Dir("", {TreeNode::File("a", "a")});
    EXPECT_NE(ErrorOf([&] {
                  pack::WriteImageFile(tree, dir / "out.iso", options);
              }).find("already exists"),
              std::string::npos);
    EXPECT_EQ(testing::ReadAll(dir / "out.iso"), "keep me");
    EXPECT_EQ(pack::WriteImageFile(tree, dir / "new.iso", options), WriteEnd::Completed);
    options.Overwrite = true;
    EXPECT_EQ(pack::WriteImageFile(tree, dir / "out.iso", options), WriteEnd::Completed);
    EXPECT_EQ(testing::ReadAll(dir / "out.iso"), testing::ReadAll(dir / "new.iso"));
    EXPECT_GT(fs::file_size(dir / "out.iso"), 65536u);
    EXPECT_EQ(testing::OtherFiles(dir.Path(), {"out.iso", "new.iso"}), std::vector<std::string>{});
}

// A run killed while writing under the hidden name leaves that file; the next run of the same
// output removes it, and nothing else: not another output's, not a name of another shape, not
// what is not a plain file of ours, not one a running writer holds.
TEST_P(WriteOutcomeWay, NextRunRemovesOnlyItsOwnLeftovers) {
    testing::TempDir dir;
    const TreeNode tree = ThreeBigFiles();
    EXPECT_EXIT(
        {
            pack::WriterOptions killed;
            killed.UnnamedOutput = false;
            killed.Progress = [](int64_t) { ::kill(::getpid(), SIGKILL); };
            pack::WriteImageFile(tree, dir / "out.iso", killed);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const std::vector<std::string> left = testing::OtherFiles(dir.Path(), {});
    ExpectWritingShows(left, false);
    testing::PutFile(dir / ".out.iso.part-Ab12Cd", "an older run's");

    enum class Kind { File, Folder, Link, Pipe, Held, OtherUsers };
    struct Foreign {
        std::string name;
        Kind kind;
    };
    const std::array<Foreign, 10> foreign = {{
        {".out.iso.part-abc12", Kind::File},
        {".out.iso.part-abc1234", Kind::File},
        {".out.iso.part-abc12~", Kind::File},
        {".game.iso.part-abc123", Kind::File},
        {"out.iso.part-abc123", Kind::File},
        {".out.iso.part-dir123", Kind::Folder},
        {".out.iso.part-lnk123", Kind::Link},
        {".out.iso.part-pip123", Kind::Pipe},
        {".out.iso.part-lck123", Kind::Held},
        {".out.iso.part-usr123", Kind::OtherUsers},
    }};
    testing::PutFile(dir / "new.iso", "linked to");
    const bool root = ::geteuid() == 0;
    base::UniqueFd held;
    std::vector<std::string> kept = {"out.iso", "new.iso"};
    for (const auto& [name, kind] : foreign) {
        const fs::path path = dir / name;
        switch (kind) {
            case Kind::Folder:
                fs::create_directory(path);
                break;
            case Kind::Link:
                fs::create_symlink(dir / "new.iso", path);
                break;
            case Kind::Pipe:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case Kind::Held:  // as a writer going on meanwhile holds it
                testing::PutFile(path, name);
                held.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
                break;
            case Kind::OtherUsers:
                if (!root) continue;  // only root can give a file away
                testing::PutFile(path, name);
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                break;
            case Kind::File:
                testing::PutFile(path, name);
                break;
        }
        kept.push_back(name);
    }

    ASSERT_EQ(pack::WriteImageFile(tree, dir / "out.iso", Options()), WriteEnd::Completed);
    EXPECT_EQ(testing::OtherFiles(dir.Path(), kept), std::vector<std::string>{});
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name)));
    EXPECT_EQ(testing::ReadAll(dir / "new.iso"), "linked to");
}

// A second run of the same output, started while the first writes its hidden file, leaves
// that file alone, so both complete.
TEST_P(WriteOutcomeWay, ALiveWritersHiddenFileIsLeftAlone) {
    testing::TempDir dir;
    pack::WriterOptions first;
    first.UnnamedOutput = false;
    bool ranSecond = false;
    first.Progress = [&](int64_t) {
        if (std::exchange(ranSecond, true)) return;
        EXPECT_EQ(pack::WriteImageFile(TreeNode::Dir("", {TreeNode::File("b", "b")}),
                                       dir / "out.iso", Options()),
                  WriteEnd::Completed);
    };
    EXPECT_EQ(pack::WriteImageFile(ThreeBigFiles(), dir / "out.iso", first), WriteEnd::Completed);
    EXPECT_TRUE(ranSecond);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "out.iso")),
              pack::CheckTree(ThreeBigFiles()).ImageBytes);
    EXPECT_EQ(testing::OtherFiles(dir.Path(), {"out.iso"}), std::vector<std::string>{});
}

// Many small host files, their bytes asked for ahead of the copy: a stop or a failure part way
// through ends the write with nothing left behind, and a complete write holds every file.
TEST(WriteOutcome, ManySmallHostFilesStopFailOrComplete) {
    constexpr int kFiles = 3000;  // more than are asked for ahead at once
    struct Case {
        const char* what;
        int stopAtFile;    // -1: never
        int removeAtFile;  // -1: none; else that file is gone when the copy reaches it
    };
    const std::array<Case, 3> cases = {{
        {"complete", -1, -1},
        {"stopped", 1000, -1},
        {"a file gone", -1, 2000},
    }};
    testing::TempDir dir;
    for (int i = 0; i < kFiles; ++i)
        testing::PutFile(dir / "in" / fmt::format("d{}", i / 500) / fmt::format("f{:04}", i),
                         testing::Pattern(100 + i % 900, static_cast<uint32_t>(i)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TreeNode tree = pack::TreeFromFolder(dir / "in");
        pack::WriterOptions options;
        int copied = 0;  // each small file's bytes move in one step
        int64_t last = 0;
        options.Progress = [&](int64_t done) {
            if (done == std::exchange(last, done)) return;
            if (++copied == c.removeAtFile)
                fs::remove(dir / "in" / fmt::format("d{}", copied / 500) /
                           fmt::format("f{:04}", copied));
        };
        options.Stop = [&] { return c.stopAtFile >= 0 && copied >= c.stopAtFile; };
        if (c.removeAtFile >= 0) {
            const std::string error =
                ErrorOf([&] { pack::WriteImageFile(tree, dir / "out.iso", options); });
            EXPECT_NE(error.find(fmt::format("f{:04}", c.removeAtFile)), std::string::npos)
                << error;
        } else {
            const WriteEnd end = pack::WriteImageFile(tree, dir / "out.iso", options);
            EXPECT_EQ(end, c.stopAtFile >= 0 ? WriteEnd::Stopped : WriteEnd::Completed);
        }
        if (c.stopAtFile < 0 && c.removeAtFile < 0) {
            EXPECT_EQ(copied, kFiles);
            // Copied in the kernel, the same bytes as read through a buffer into memory.
            const std::vector<std::byte> expected = pack::BuildImage(tree);
            const std::string image = testing::ReadAll(dir / "out.iso");
            ASSERT_EQ(image.size(), expected.size());
            EXPECT_EQ(std::memcmp(image.data(), expected.data(), image.size()), 0);
            fs::remove(dir / "out.iso");
        } else {
            EXPECT_LT(copied, kFiles);
        }
        EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in"}), std::vector<std::string>{});
    }
}

// A host file changed once all its bytes were copied (the progress report after its last piece
// comes before the writer moves on) stops the write as well.
TEST(WriteOutcome, FileChangedAfterItsCopyLeavesNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const std::array<Case, 3> cases = {{
        {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
        {"shrunk", [](const fs::path& f) { fs::resize_file(f, 100); }},
        {"rewritten in place",
         [](const fs::path& f) {
             std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << "XY";
             const timespec times[2] = {{1, 0}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path file = dir / "in" / "f";
        testing::PutFile(file, testing::Pattern(5000, 1));
        const TreeNode tree = pack::TreeFromFolder(dir / "in");
        pack::WriterOptions options;
        bool changed = false;
        options.Progress = [&](int64_t done) {
            if (done == 5000 && !changed) c.change(file);
            changed = changed || done == 5000;
        };
        const std::string error =
            ErrorOf([&] { pack::WriteImageFile(tree, dir / "out.iso", options); });
        EXPECT_TRUE(changed);
        EXPECT_NE(error.find("\"f\": " + file.string() + " changed while it was packed"),
                  std::string::npos)
            << error;
        EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in"}), std::vector<std::string>{});
    }
}

// A host file replaced between the tree's reading and its copy is caught too, even one of the
// same size, and a pipe put in its place is not waited on.
TEST(WriteOutcome, FileReplacedSinceTheTreeWasReadLeavesNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> replace;
    };
    const std::array<Case, 3> cases = {{
        {"another file of the same size",
         [](const fs::path& f) {
             testing::PutFile(f.string() + ".new", testing::Pattern(5000, 2));
             fs::rename(f.string() + ".new", f);
         }},
        {"the same file, touched",
         [](const fs::path& f) {
             const timespec times[2] = {{1, 0}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
        {"a pipe",
         [](const fs::path& f) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         }},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path file = dir / "in" / "f";
        testing::PutFile(file, testing::Pattern(5000, 1));
        const TreeNode tree = pack::TreeFromFolder(dir / "in");
        c.replace(file);
        const std::string error = ErrorOf([&] { pack::WriteImageFile(tree, dir / "out.iso"); });
        EXPECT_NE(error.find("\"f\": " + file.string() + " changed while it was packed"),
                  std::string::npos)
            << error;
        EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in"}), std::vector<std::string>{});
    }
}

// Each source no image can hold is refused before the output exists, naming the path and why.
TEST(WriteOutcome, RefusedSourcesNamePathAndReasonAndLeaveNoOutput) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& in)> make;
        std::string path;    // in the message
        std::string reason;  // in the message
    };
    const std::vector<Case> cases = {
        {"name outside Windows-1252",
         [](const fs::path& in) {
             testing::PutFile(in / "sub" / "\xE6\x97\xA5\xE6\x9C\xAC.txt", "x");
         },
         "sub/\xE6\x97\xA5\xE6\x9C\xAC.txt", "Windows-1252"},
        {"file of 4 GiB",
         [](const fs::path& in) {
             testing::PutFile(in / "huge.bin", "");
             fs::resize_file(in / "huge.bin", uintmax_t{4} << 30);
         },
         "huge.bin", "4 GiB"},
        {"symbolic link",
         [](const fs::path& in) {
             fs::create_directories(in);
             fs::create_symlink("/etc/hostname", in / "link");
         },
         "link", "symbolic link"},
        {"names equal but for case",
         [](const fs::path& in) {
             testing::PutFile(in / "Dup" / "Name", "1");
             testing::PutFile(in / "Dup" / "NAME", "2");
         },
         "Dup/N", "differ only in case"},
        {"table too large",
         [](const fs::path& in) {
             for (int i = 0; i < 1000; ++i)
                 testing::PutFile(in / "Wide" / (std::to_string(1000 + i) + std::string(246, 'w')),
                                  "");
         },
         "Wide", "table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        c.make(dir / "in");
        const std::string error = ErrorOf(
            [&] { pack::WriteImageFile(pack::TreeFromFolder(dir / "in"), dir / "out.iso"); });
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in"}), std::vector<std::string>{});
    }
}

// A host name never exceeds 255 bytes in Windows-1252 (it cannot be longer than its UTF-8
// form), but a tree built otherwise can.
TEST(WriteOutcome, LongNameIsRefusedWithItsPath) {
    const TreeNode tree =
        TreeNode::Dir("", {TreeNode::Dir("sub", {TreeNode::File(std::string(256, 'n'), "")})});
    const std::string error = ErrorOf([&] { pack::BuildImage(tree); });
    EXPECT_NE(error.find("sub/" + std::string(256, 'n')), std::string::npos) << error;
    EXPECT_NE(error.find("255"), std::string::npos) << error;
}

}  // namespace
}  // namespace pelta
