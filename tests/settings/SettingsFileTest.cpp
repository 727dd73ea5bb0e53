/*
 * Checks the reading and writing of a settings file of four lines: address, login, password and
 * partition. Most tests write raw bytes to a scratch folder, call ReadLines or WriteLines, and
 * compare the resulting lines, file bytes or error text. Others provoke system failures through
 * resource limits, permissions, links or a directory in the file's place, and check the message
 * shown for each. Throughout, a save either replaces the whole file or leaves the old one as it
 * was. The tests that lower limits or change the umask put them back, because these belong to the
 * whole process.
 */
#include "settings/SettingsFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "SettingsTestFolder.h"
#include "base/Error.h"
#include "base/SystemError.h"
#include "settings/IoError.h"

namespace pelta::settings {
namespace {

using testing::ReadAll;
using testing::ScratchFolder;
using testing::WriteBytes;

// Lowers a resource limit for one test and puts it back afterwards.
class LimitGuard {
public:
    // Just the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    LimitGuard(int resource, rlim_t soft) : m_resource(resource) {
        ::getrlimit(resource, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // here is recorded and the test goes on.
        EXPECT_EQ(::setrlimit(resource, &lowered), 0);
    }
    ~LimitGuard() { ::setrlimit(m_resource, &m_saved); }

private:
    int m_resource;
    // Holds both limits as they were, for the destructor to put back.
    rlimit m_saved{};
};

// The message of the IoError that `action` throws, or a note that it threw none.
template <typename F>
std::string IoErrorOf(F&& action) {
    // Another kind of exception is not caught here and fails the test, so a wrong type cannot pass
    // for a matching message.
    try {
        action();
    } catch (const IoError& e) {
        return e.what();
    }
    // Equals none of the expected messages, so a call that wrongly succeeds shows up as a plain
    // mismatch.
    return "(no IoError)";
}

// The expected value has four entries in every row; lines the file does not have are empty
// strings.
struct ReadCase {
    const char* name;
    std::string bytes;
    Lines expected;
};

TEST(SettingsFile, ReadsLinesByTheFileRules) {
    const std::string longLine(10000, 'x');
    // Puts a CR as the very last byte of the first read, its LF in the next one.
    const std::string split(SettingsReader::kChunkSize - 1, 'a');
    const std::array<ReadCase, 14> cases{{
        {"crlf",
         "1.2.3.4\r\nxbox\r\nxbox\r\nF:\\Games\r\n",
         {"1.2.3.4", "xbox", "xbox", "F:\\Games"}},
        {"two lines", "1.2.3.4\r\nxbox\r\n", {"1.2.3.4", "xbox", "", ""}},
        {"empty file", "", {"", "", "", ""}},
        {"lf only", "1.2.3.4\nxbox\npw\nF:\n", {"1.2.3.4", "xbox", "pw", "F:"}},
        {"last line without end", "a\r\nb\r\nc\r\nd", {"a", "b", "c", "d"}},
        {"lone cr joins", "192.16\r8.0.2\r\nxb\rox\r\n", {"192.168.0.2", "xbox", "", ""}},
        {"cr cr lf", "a\r\r\nb\r\n", {"a", "b", "", ""}},
        {"byte 26 cuts line 2", "ip\r\nlo\x1agin\r\npw\r\npart\r\n", {"ip", "lo", "", ""}},
        {"lines after the fourth", "a\nb\nc\nd\ne\nf\n", {"a", "b", "c", "d"}},
        {"no trimming", "  1.2.3.4 \t\r\n\tlogin \r\n", {"  1.2.3.4 \t", "\tlogin ", "", ""}},
        {"empty lines between", "\r\n\r\npw\r\n", {"", "", "pw", ""}},
        {"8-bit bytes kept", "\xe9t\xe9\r\n\xff\x80\r\n", {"\xe9t\xe9", "\xff\x80", "", ""}},
        {"long line whole", longLine + "\r\nb\r\n", {longLine, "b", "", ""}},
        {"crlf across two reads", split + "\r\nb\r\n", {split, "b", "", ""}},
    }};
    ScratchFolder folder;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / "settings.txt";
        WriteBytes(file, c.bytes);
        EXPECT_EQ(ReadLines(file), c.expected);
    }
}

// Reading stops as soon as a line is longer than the cap, so a huge file costs no memory;
// the message says which line it was.
TEST(SettingsFile, ALineOverTheCapStopsTheReadNamingTheLine) {
    constexpr std::size_t kMax = SettingsReader::kMaxLineBytes;
    const std::string atCap(kMax, 'x');
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    // The cap is inclusive: a line of exactly kMax bytes is read whole, and its CRLF does not
    // count against it.
    WriteBytes(file, "ip\r\n" + atCap + "\r\n");
    EXPECT_EQ(ReadLines(file), (Lines{"ip", atCap, "", ""}));

    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // The first row is over by a single byte. The second holds nothing but CRs, which would leave
    // an empty value, yet they count, so the cap limits the bytes read and not just the text kept.
    // The third shows that the check does not wait for a line end.
    const std::array<Case, 3> cases{{
        {"first line one byte over", atCap + "x\r\n", "line 1 (the IP address)"},
        {"third line of CRs only", "a\r\nb\r\n" + std::string(kMax + 2, '\r'),
         "line 3 (the password)"},
        {"fourth line without an end", "a\nb\nc\n" + atCap + "y", "line 4 (the partition)"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(file, c.bytes);
        try {
            ReadLines(file);
            // Reached when nothing was thrown; without it a missing check would pass unnoticed.
            ADD_FAILURE() << "read without an error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read the settings: " + std::string(c.line) +
                                                 " of " + file.string() + " is longer than " +
                                                 std::to_string(kMax) + " bytes");
        }
    }

    // A line of 1 GiB (a sparse file: all zero bytes) is refused after its first 64 KiB.
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // Extends the emptied file to 1,073,741,824 bytes without writing them. The shift is done
        // in off_t, the type ftruncate takes.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    // Uses the reader directly, since a single line is enough to meet the cap.
    SettingsReader reader(file);
    EXPECT_THROW(reader.ReadLine(), Error);
}

TEST(SettingsFile, WritesFourLinesEachEndedByCrLf) {
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    // The password appears in the file exactly as passed in, so protecting it has to happen before
    // WriteLines is called.
    WriteLines(file, {"192.168.0.2", "xbox", "secret-line", "F:\\Games"});
    EXPECT_EQ(ReadAll(file), "192.168.0.2\r\nxbox\r\nsecret-line\r\nF:\\Games\r\n");
    // Empty values still take a line each, giving 8 bytes in all. Leaving one out would move the
    // later values up when the file is read.
    WriteLines(file, {"", "", "", ""});
    EXPECT_EQ(ReadAll(file), "\r\n\r\n\r\n\r\n");
}

TEST(SettingsFile, SaveReplacesEveryOldLine) {
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    // The old file has six lines and is longer than the new one, so writing over it in place
    // without shortening it would leave old text at the end.
    WriteBytes(file, "old1\r\nold2\r\nold3\r\nold4\r\nold5\r\nold6\r\n");
    WriteLines(file, {"a", "b", "c", "d"});
    EXPECT_EQ(ReadAll(file), "a\r\nb\r\nc\r\nd\r\n");
}

TEST(SettingsFile, NewFileIsPrivateWhateverTheUmaskAndOldMode) {
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    WriteBytes(file, "old\r\n");
    ::chmod(file.c_str(), 0644);
    // With no mask and an old mode of 0644, the result 0600 can come neither from the umask nor
    // from the file being replaced.
    const mode_t savedMask = ::umask(0);
    WriteLines(file, {"a", "b", "c", "d"});
    ::umask(savedMask);
    EXPECT_EQ(testing::ModeOf(file), 0600u);
}

TEST(SettingsFile, RefusesValuesThatWouldNotReadBack) {
    struct Case {
        const char* name;
        Lines lines;
    };
    // Each value would come back changed or not at all: "xb\rox" would read as xbox, "1.2\n3.4"
    // would split and push the later values down a line, and byte 26 would cut off everything
    // after it. A password one byte over the reader's cap could be saved but never loaded.
    const std::array<Case, 5> cases{{
        {"password longer than the reader takes",
         {"", "", std::string(SettingsReader::kMaxLineBytes + 1, 'p'), ""}},
        {"lf in ip", {"1.2\n3.4", "", "", ""}},
        {"cr in login", {"", "xb\rox", "", ""}},
        {"crlf in partition", {"", "", "", "F:\r\nG:"}},
        {"byte 26 in login", {"", std::string("xb\x1aox"), "", ""}},
    }};
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    WriteBytes(file, "old\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(WriteLines(file, c.lines), Error);
        // The values are refused before the old file is touched.
        EXPECT_EQ(ReadAll(file), "old\r\n");
    }
}

TEST(SettingsFile, SaveFailingPartWayLeavesOldFileWhole) {
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    const std::string old = "10.0.0.1\r\nold\r\n\r\nE:\r\n";
    WriteBytes(file, old);
    // Four such lines with their CRLFs make 808 bytes, far over the limit of 16 set below, so the
    // write is sure to fail.
    const std::string big(200, 'x');
    {
        // Writes past 16 bytes now fail with EFBIG instead of raising SIGXFSZ.
        const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The old file is written before this point, as its 21 bytes would not fit under the limit
        // either. The guard ends with the block, so the checks after it run with the normal limit.
        LimitGuard limit(RLIMIT_FSIZE, 16);
        EXPECT_EQ(
            IoErrorOf([&] {
                WriteLines(file, {big, big, big, big});
            }),
            "I/O error " + std::to_string(EFBIG) + " (" + file.string() + ": File too large)");
        // The handler belongs to the whole process, so it is put back for the tests that follow.
        std::signal(SIGXFSZ, savedHandler);
    }
    EXPECT_EQ(ReadAll(file), old);
    // No half-written new file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        ++entries;
    // The one entry is settings.txt itself.
    EXPECT_EQ(entries, 1);
}

TEST(SettingsFile, MissingFileAndFolderTexts) {
    ScratchFolder folder;
    // A missing file in an existing folder and a missing folder give different texts, although the
    // system reports ENOENT for both.
    EXPECT_EQ(IoErrorOf([&] { SettingsReader reader(folder / "settings.txt"); }), "File not found");
    EXPECT_EQ(IoErrorOf([&] { SettingsReader reader(folder / "gone" / "settings.txt"); }),
              "Invalid filename");
    EXPECT_EQ(IoErrorOf([&] { WriteLines(folder / "gone" / "settings.txt", {}); }),
              "Invalid filename");
    // Here the parent exists but is a regular file, which is reported like a missing folder.
    WriteBytes(folder / "plain", "");
    EXPECT_EQ(IoErrorOf([&] { WriteLines(folder / "plain" / "settings.txt", {}); }),
              "Invalid filename");
}

TEST(SettingsFile, TooManyOpenFiles) {
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    WriteBytes(file, "a\r\n");
    // The lowest free descriptor becomes the limit, so the next open fails.
    const int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    // UndefinedBehaviorSanitizer checks an object's type through a pipe the first time it meets
    // the type: meet IoError, and the writer's SystemError it is made from, now, while a
    // descriptor is still free.
    EXPECT_EQ(IoErrorOf([&] { throw IoError::FromErrno(EMFILE, file); }), "Too many open files");
    EXPECT_EQ(base::SystemError("write", file, EMFILE).ErrorNumber(), EMFILE);
    // The limit is one more than the highest descriptor allowed. If the lowest free one is 5, a
    // limit of 5 permits 0 to 4, which are all in use, so the next open fails with EMFILE. The
    // test file had to be written before this.
    LimitGuard limit(RLIMIT_NOFILE, static_cast<rlim_t>(next));
    EXPECT_EQ(IoErrorOf([&] { SettingsReader reader(file); }), "Too many open files");
    EXPECT_EQ(IoErrorOf([&] { WriteLines(file, {}); }), "Too many open files");
}

// Runs in a child process that, when started as root, has become an ordinary user first:
// root is never denied access.
void ExpectAccessDenied(const std::filesystem::path& folder) {
    const auto file = folder / "settings.txt";
    // The group goes first, because after setuid the right to change it is gone. Code 3 keeps a
    // failed change of account apart from a wrong message, which gives 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    // Both results are gathered before leaving, and the function never returns: the exit code is
    // its answer to EXPECT_EXIT.
    const bool read = IoErrorOf([&] { SettingsReader reader(file); }) == "File access denied";
    const bool write = IoErrorOf([&] { WriteLines(file, {}); }) == "File access denied";
    std::_Exit(read && write ? 0 : 1);
}

TEST(SettingsFile, AccessDenied) {
    // In this style the test program is started afresh for the child and runs this test again up
    // to EXPECT_EXIT. The setup is therefore repeated there, before the child changes its account.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    WriteBytes(file, "a\r\n");
    ::chmod(file.c_str(), 0);
    ::chmod(folder.Path().c_str(), 0555);
    // Mode 0 on the file denies reading, and 0555 on the folder denies making or replacing entries
    // in it. Both are needed, since replacing a file depends on the folder's mode and not on the
    // file's.
    EXPECT_EXIT(ExpectAccessDenied(folder.Path()), ::testing::ExitedWithCode(0), "");
    ::chmod(folder.Path().c_str(), 0700);
    ::chmod(file.c_str(), 0600);  // readable again when the tests do not run as root
    EXPECT_EQ(ReadAll(file), "a\r\n") << "the old file stays";
}

TEST(SettingsFile, OtherFailuresGiveTheErrorNumber) {
    ScratchFolder folder;
    // A directory in the file's place fails for a reason without a text of its own, so the message
    // falls back to the error number, the path and the system's explanation.
    std::filesystem::create_directory(folder / "settings.txt");
    const std::string expected = "I/O error " + std::to_string(EISDIR) + " (" +
                                 (folder / "settings.txt").string() + ": Is a directory)";
    EXPECT_EQ(IoErrorOf([&] { ReadLines(folder / "settings.txt"); }), expected);
    EXPECT_EQ(IoErrorOf([&] { WriteLines(folder / "settings.txt", {}); }), expected);
    // A read-only program folder: the number the window's texts keep, then the file and why.
    EXPECT_EQ(IoErrorOf([&] { throw IoError::FromErrno(EROFS, folder / "settings.txt"); }),
              "I/O error " + std::to_string(EROFS) + " (" + (folder / "settings.txt").string() +
                  ": Read-only file system)");
}

// A settings.txt that links elsewhere (another user's file, say) is neither read nor replaced,
// whether its target exists or not, and the message says why.
TEST(SettingsFile, ALinkIsRefusedForReadAndWrite) {
    ScratchFolder folder;
    const auto file = folder / "settings.txt";
    const auto target = folder / "other.txt";
    WriteBytes(target, "10.0.0.1\r\nother\r\nsecret\r\nE:\r\n");
    const std::string expected = "I/O error " + std::to_string(ELOOP) + " (" + file.string() +
                                 " is a symbolic link, which the settings never follow)";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a file");
        // Removes the link left by the previous round, not its target. In the first round there is
        // nothing to remove, which is not an error.
        std::filesystem::remove(file);
        std::filesystem::create_symlink(dangling ? folder / "none.txt" : target, file);
        // The link itself counts as the file, even when it leads nowhere. Otherwise a dangling
        // link would look like a first start without settings.
        EXPECT_TRUE(SettingsFileExists(file));
        EXPECT_EQ(IoErrorOf([&] { ReadLines(file); }), expected);
        EXPECT_EQ(IoErrorOf([&] { WriteLines(file, {"1.2.3.4", "me", "", "F:"}); }), expected);
        EXPECT_TRUE(std::filesystem::is_symlink(file));
    }
    // Writing through the link would have changed this file.
    EXPECT_EQ(ReadAll(target), "10.0.0.1\r\nother\r\nsecret\r\nE:\r\n");
}

TEST(SettingsFile, ErrorTexts) {
    struct Case {
        int number;
        // ENOENT alone does not tell a missing file from a missing folder, so the caller passes
        // that in.
        bool folderMissing;
        const char* text;
    };
    // Numbers without a text of their own fall back to "I/O error" and the number, as EIO does
    // with 5. The path and explanation seen in the exception messages above are not part of this
    // text.
    const std::array<Case, 9> cases{{
        {ENOENT, false, "File not found"},
        {ENOENT, true, "Invalid filename"},
        {ENOTDIR, false, "Invalid filename"},
        {EMFILE, false, "Too many open files"},
        {ENFILE, false, "Too many open files"},
        {EACCES, false, "File access denied"},
        {EPERM, false, "File access denied"},
        {EIO, false, "I/O error 5"},
        {ENOSPC, false, "I/O error 28"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IoErrorText(c.number, c.folderMissing), c.text);
    }
}

}  // namespace
}  // namespace pelta::settings
