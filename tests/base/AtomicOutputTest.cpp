/*
 * Checks on a real file system that AtomicOutput makes its target appear only at Commit, with the
 * right mode, and leaves nothing behind otherwise. Each test runs twice, with the Unnamed option
 * on and off, and works in a temporary folder. The checks compare the folder's full listing as
 * well as the file's content, so a leftover working file fails a test even when the target is
 * right.
 */
#include "base/AtomicOutput.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemError.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::base {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. Names starting with a dot are listed too,
// which lets the tests see a hidden working file.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type and keeps the permission and set-id bits; a path that cannot be
// examined gives 0.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary stream is closed at the end of the statement, so the text is in the file on
// return.
void PutFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void Write(AtomicOutput& out, const std::string& text) {
    out.Write(text.data(), text.size());
}

// The errno of what f throws as a SystemError, or 0.
template <class F>
int ErrnoOf(F&& f) {
    // Other exception types pass through and fail the test.
    try {
        f();
    } catch (const SystemError& e) {
        return e.ErrorNumber();
    }
    return 0;
}

// Written unnamed, or under the hidden name as where the file system has no unnamed files.
class AtomicOutputWay : public ::testing::TestWithParam<bool> {
protected:
    AtomicOutputOptions Options(bool replace, std::optional<mode_t> mode = {}) const {
        return {.Replace = replace, .Mode = mode, .Durable = true, .Unnamed = GetParam()};
    }
};

INSTANTIATE_TEST_SUITE_P(, AtomicOutputWay, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Hidden"; });

TEST_P(AtomicOutputWay, AppearsWholeOnlyWhenCommittedWithItsMode) {
    struct Case {
        const char* name;
        std::optional<mode_t> mode;
        mode_t umask;
        mode_t expected;
    };
    // The second case needs more than a mode given at creation: 0600 under umask 0277 would come
    // out as 0400. In the third, the usual 0666 less 027 gives 0640.
    const std::array<Case, 3> cases{{
        {"private, whatever the umask allows", 0600, 0, 0600},
        {"private, whatever the umask takes", 0600, 0277, 0600},
        {"as any new file", std::nullopt, 027, 0640},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // The umask belongs to the whole process, so it is changed just around the constructor and
        // put back before anything else is created.
        const mode_t saved = ::umask(c.umask);
        AtomicOutput out(dir / "settings.txt", Options(false, c.mode));
        ::umask(saved);
        Write(out, "new\r\n");
        const std::vector<std::string> writing = Names(dir.Path());
        if (GetParam()) {
            EXPECT_EQ(writing, std::vector<std::string>{});
        } else {
            // ASSERT rather than EXPECT, since the next line reads the first element.
            ASSERT_EQ(writing.size(), 1u);
            EXPECT_EQ(writing[0].rfind(".settings.txt.part-", 0), 0u) << writing[0];
        }
        out.Commit();
        EXPECT_EQ(testing::ReadAll(dir / "settings.txt"), "new\r\n");
        EXPECT_EQ(ModeOf(dir / "settings.txt"), c.expected);
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"settings.txt"});
    }
}

// Without Replace an existing target is refused when the output is made, and one that appears
// meanwhile when it is named; either way what is there stays and nothing else is left.
TEST_P(AtomicOutputWay, AnExistingFileIsReplacedOnlyWhenAsked) {
    testing::TempDir dir;
    const fs::path file = dir / "out.iso";
    PutFile(file, "old");
    EXPECT_EQ(testing::ErrorOf([&] { AtomicOutput out(file, Options(false)); }),
              "Cannot write " + file.string() + ": the file already exists");

    const fs::path late = dir / "late.iso";
    // The rival file is created after the constructor has passed, so the refusal has to come from
    // Commit. The exception also destroys the output, which must remove its own working file
    // before the listing at the end.
    EXPECT_EQ(ErrnoOf([&] {
                  AtomicOutput out(late, Options(false));
                  Write(out, "mine");
                  PutFile(late, "theirs");
                  out.Commit();
              }),
              EEXIST);
    EXPECT_EQ(testing::ReadAll(late), "theirs");

    AtomicOutput out(file, Options(true));
    Write(out, "new");
    out.Commit();
    EXPECT_EQ(testing::ReadAll(file), "new");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"late.iso", "out.iso"}));
}

TEST_P(AtomicOutputWay, AFailureOrNoCommitLeavesWhatWasThereAndNothingElse) {
    testing::TempDir dir;
    // A folder where the file should go: the naming fails once the bytes are written.
    fs::create_directory(dir / "taken");
    PutFile(dir / "taken" / "inside", "x");
    // Any error number will do here; what counts is that Commit fails and the folder survives.
    EXPECT_NE(ErrnoOf([&] {
                  AtomicOutput out(dir / "taken", Options(true));
                  Write(out, "text");
                  out.Commit();
              }),
              0);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    {
        // The inner block ends the output's life without a Commit, so its destructor has run
        // before the listing below.
        AtomicOutput dropped(dir / "dropped", Options(true));
        Write(dropped, "never named");
    }
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"taken"});
    // Nothing is written or committed here: a missing parent folder has to be reported by the
    // constructor.
    EXPECT_EQ(ErrnoOf([&] { AtomicOutput out(dir / "missing" / "file", Options(true)); }), ENOENT);
}

}  // namespace
}  // namespace pelta::base
