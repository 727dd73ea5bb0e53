/*
 * Checks how a password becomes a line that can be stored in a settings file and opened again with
 * a key kept in a folder. ProtectPassword makes the folder and key on first use, and OpenPassword
 * turns the line back into the password or reports it as unreadable with an empty password. The
 * two calls share nothing but the line and the key folder, so the tests work by changing one of
 * these between the calls. The last test checks where that folder lies by default, with
 * environment variables changed for its duration.
 */
#include "settings/PasswordProtection.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "SettingsTestFolder.h"
#include "base/Error.h"

namespace pelta::settings {
namespace {

using testing::ModeOf;
using testing::ReadAll;
using testing::ScratchFolder;
using testing::WriteBytes;

TEST(PasswordProtection, ProtectedLineOpensBackToThePassword) {
    ScratchFolder home;
    const auto keys = home / "cfg" / "xisopelta";
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the c of "cret" would be read as part of the escape. The value mixes an 8-bit byte, a
    // space and a tab, so it also shows that bytes come back unchanged.
    const std::string password =
        "s\xe9"
        "cret pass\t!";
    const std::string line = ProtectPassword(password, keys);
    EXPECT_TRUE(IsProtectedLine(line));
    EXPECT_EQ(line.find("pass"), std::string::npos);
    // The settings reader ends a line at LF, drops a lone CR and stops at byte 26, so a protected
    // line holding one of these would not survive being saved and loaded.
    EXPECT_EQ(line.find_first_of("\r\n\x1a"), std::string::npos);
    // A fresh nonce each time: the same password never gives the same line twice.
    EXPECT_NE(ProtectPassword(password, keys), line);

    const OpenedPassword opened = OpenPassword(line, keys);
    EXPECT_FALSE(opened.Unreadable);
    EXPECT_EQ(opened.Password, password);
}

TEST(PasswordProtection, KeyIsMadeOnFirstUseAndPrivate) {
    ScratchFolder home;
    const auto keys = home / "cfg" / "xisopelta";
    // Nothing is made for an empty password.
    EXPECT_EQ(ProtectPassword("", keys), "");
    // Not even the folder may appear, so saving without a password leaves no trace in the user's
    // configuration.
    EXPECT_FALSE(std::filesystem::exists(keys));

    // With the mask at zero the modes below are the ones the code itself asks for. A usual mask
    // could hide a file created too open.
    const mode_t savedMask = ::umask(0);
    ProtectPassword("pw", keys);
    ::umask(savedMask);
    EXPECT_EQ(ModeOf(home / "cfg"), 0700u);
    EXPECT_EQ(ModeOf(keys), 0700u);
    EXPECT_EQ(ModeOf(KeyFilePath(keys)), 0600u);
    EXPECT_EQ(std::filesystem::file_size(KeyFilePath(keys)), 32u);

    // The key stays the same from one use to the next.
    const std::string key = ReadAll(KeyFilePath(keys));
    // A new key here would make every line protected earlier unreadable.
    ProtectPassword("pw2", keys);
    EXPECT_EQ(ReadAll(KeyFilePath(keys)), key);
}

TEST(PasswordProtection, OpenFolderIsMadePrivate) {
    ScratchFolder home;
    const auto keys = home / "xisopelta";
    // The folder exists before the first use and has mode 0755, so setting the mode at creation
    // alone would not pass: an existing folder has to be tightened to 0700.
    std::filesystem::create_directory(keys);
    ::chmod(keys.c_str(), 0755);
    ProtectPassword("pw", keys);
    EXPECT_EQ(ModeOf(keys), 0700u);
}

TEST(PasswordProtection, LinesThatCannotBeOpened) {
    ScratchFolder home;
    const auto mine = home / "mine";
    const auto theirs = home / "theirs";
    const std::string line = ProtectPassword("secret", theirs);
    // This gives the folder a key of its own, so the first case below fails on a wrong key and not
    // on a missing one.
    ProtectPassword("other", mine);
    std::string flipped = line;
    // An A becomes B and any other character becomes A, so the character is sure to change while
    // the line keeps its length.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string line;
        std::filesystem::path keys;
    };
    // Each row must give the same result, whatever stage the opening fails at. "AAAA" is
    // well-formed base64 for three bytes, so that row tests the length check, while "@@@@" uses
    // characters outside the alphabet.
    const std::array<Case, 6> cases{{
        {"another user's key", line, mine},
        {"no key at all", line, home / "nobody"},
        {"damaged cipher text", flipped, theirs},
        {"not base64", std::string(kProtectedMarker) + "@@@@", theirs},
        {"too short", std::string(kProtectedMarker) + "AAAA", theirs},
        {"marker only", std::string(kProtectedMarker), theirs},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OpenedPassword opened = OpenPassword(c.line, c.keys);
        EXPECT_TRUE(opened.Unreadable);
        EXPECT_EQ(opened.Password, "");
    }
}

// A key that others could read is never used: Save refuses with a message saying how to mend
// it, Load leaves the password empty with the same reason, and the key is left as it was.
TEST(PasswordProtection, KeyOpenToOtherUsersIsRefused) {
    // The modes open the key to group and others, to the group alone, to others alone, and to the
    // group for writing too, so a check of just one of these bits would let a row through.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        // The mode is traced as a decimal number: 0644 shows up as 420.
        SCOPED_TRACE(mode);
        ScratchFolder home;
        const auto keys = home / "xisopelta";
        const std::string line = ProtectPassword("secret", keys);
        const auto key = KeyFilePath(keys);
        const std::string before = ReadAll(key);
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        const std::string reason = "The password key " + key.string() +
                                   " is open to other users (mode " + octal +
                                   "), so it is not used: make it private with \"chmod 600 " +
                                   key.string() + "\", or remove it and save the password again";

        // Loading reports the problem in the result, while saving throws. Both must carry the same
        // text, so the user gets the same advice either way.
        const OpenedPassword opened = OpenPassword(line, keys);
        EXPECT_TRUE(opened.Unreadable);
        EXPECT_EQ(opened.Password, "");
        EXPECT_EQ(opened.Reason, reason);
        try {
            ProtectPassword("secret", keys);
            ADD_FAILURE() << "a key open to others was used";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), reason);
        }
        // Neither call may tighten the mode or replace the key by itself; that is left to the
        // user.
        EXPECT_EQ(ModeOf(key), mode);
        EXPECT_EQ(ReadAll(key), before);

        // Follows the advice given in the message, and the line protected before the change opens
        // again with the same key.
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
        EXPECT_EQ(OpenPassword(line, keys).Password, "secret");
    }
}

// A key file that links elsewhere is not followed, on load or on save, and the reason says so.
TEST(PasswordProtection, KeyThatIsALinkIsRefused) {
    ScratchFolder home;
    const auto keys = home / "xisopelta";
    const std::string line = ProtectPassword("secret", keys);
    const auto key = KeyFilePath(keys);
    // The link leads to the very key that made the line, with its bytes intact. Following it would
    // therefore succeed, and the refusal can come from the link alone.
    std::filesystem::rename(key, home / "elsewhere.key");
    std::filesystem::create_symlink(home / "elsewhere.key", key);
    const std::string reason = "The password key " + key.string() +
                               " is a symbolic link, which is never followed: remove it and save "
                               "the password again";
    const OpenedPassword opened = OpenPassword(line, keys);
    EXPECT_TRUE(opened.Unreadable);
    EXPECT_EQ(opened.Password, "");
    EXPECT_EQ(opened.Reason, reason);
    EXPECT_EQ(testing::ErrorOf([&] { ProtectPassword("secret", keys); }), reason);
    // Saving must not replace the link with a fresh key either.
    EXPECT_TRUE(std::filesystem::is_symlink(key));
}

TEST(PasswordProtection, DamagedKeyFile) {
    ScratchFolder home;
    const auto keys = home / "xisopelta";
    const std::string line = ProtectPassword("secret", keys);
    // Five bytes stand where a key of 32 is expected.
    WriteBytes(KeyFilePath(keys), "short");
    EXPECT_TRUE(OpenPassword(line, keys).Unreadable);
    // Save refuses rather than quietly making a new key over the old one.
    EXPECT_THROW(ProtectPassword("secret", keys), Error);
    EXPECT_EQ(ReadAll(KeyFilePath(keys)), "short");
}

TEST(PasswordProtection, PlainLineIsThePassword) {
    // A line without the marker is taken as the password itself, so it opens although the key
    // folder does not exist.
    const OpenedPassword opened = OpenPassword("plain pw", "/nonexistent");
    EXPECT_FALSE(opened.Unreadable);
    EXPECT_EQ(opened.Password, "plain pw");
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    // A null value removes the variable for the guard's lifetime, which differs from setting it to
    // an empty string.
    EnvGuard(const char* name, const char* value) : m_name(name) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once setenv changes the variable.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Just the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* m_name;
    // Empty when the variable was not set, so the destructor removes it again instead of leaving
    // it set to an empty string.
    std::optional<std::string> m_old;
};

TEST(PasswordProtection, DefaultKeyFolder) {
    {
        EnvGuard xdg("XDG_CONFIG_HOME", "/xdg/config");
        EXPECT_EQ(DefaultKeyFolder(), "/xdg/config/xisopelta");
    }
    EnvGuard home("HOME", "/home/someone");
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile. Unset, empty and relative values must all fall back to .config under HOME.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        SCOPED_TRACE(xdg ? xdg : "(unset)");
        EnvGuard guard("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(DefaultKeyFolder(), "/home/someone/.config/xisopelta");
    }
}

}  // namespace
}  // namespace pelta::settings
