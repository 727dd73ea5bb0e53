/*
 * Checks where settings and temporary files go: beside the program when its folder may be written,
 * otherwise in per-user folders taken from the XDG variables or from home. The choice is first
 * tested as a plain function of its inputs, then the writability check on real folders, and then
 * both together through the process environment. The last test covers making the chosen settings
 * folder, which is done for a per-user folder and not for the program's own. One helper forks a
 * child that gives up root, because root's own access says nothing about an ordinary user's.
 */
#include "settings/ProgramFolder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "SettingsTestFolder.h"
#include "base/Error.h"

namespace pelta::settings {
namespace {

using testing::ModeOf;
using testing::ScratchFolder;
namespace fs = std::filesystem;

// One row of the table: the inputs of the choice and the folders it must give. The writable flag
// is an input, so the program folder /opt/xp need not exist.
struct Case {
    const char* name;
    bool writable;
    // No value means the variable is unset, which is kept apart from an empty string so that rows
    // can show both are treated alike.
    std::optional<std::string> config, data, home;
    const char* settings;  // expected folders; nullptr: Error
    const char* temp;
    bool beside;
};

TEST(UserFolders, ChoiceFollowsWritabilityAndTheXdgVariables) {
    // Each variable falls back on its own. With config "/cfg", no data variable and home
    // "/home/u", settings go to /cfg/xisopelta and temporary files to
    // /home/u/.local/share/xisopelta/temp. Home matters just where a fallback is needed, so a
    // missing home is no error when both variables are usable.
    const Case cases[] = {
        {"writable: beside the program, whatever the variables", true, "/cfg", "/data", "/home/u",
         "/opt/xp", "/opt/xp/temp", true},
        {"writable, nothing set", true, {}, {}, {}, "/opt/xp", "/opt/xp/temp", true},
        {"not writable, both variables set", false, "/cfg", "/data", "/home/u", "/cfg/xisopelta",
         "/data/xisopelta/temp", false},
        {"not writable, no variables: defaults under home",
         false,
         {},
         {},
         "/home/u",
         "/home/u/.config/xisopelta",
         "/home/u/.local/share/xisopelta/temp",
         false},
        {"not writable, empty variables count as unset", false, "", "", "/home/u",
         "/home/u/.config/xisopelta", "/home/u/.local/share/xisopelta/temp", false},
        {"not writable, relative variables are ignored", false, "cfg", "./data", "/home/u",
         "/home/u/.config/xisopelta", "/home/u/.local/share/xisopelta/temp", false},
        {"not writable, only the config variable",
         false,
         "/cfg",
         {},
         "/home/u",
         "/cfg/xisopelta",
         "/home/u/.local/share/xisopelta/temp",
         false},
        {"not writable, only the data variable",
         false,
         {},
         "/data",
         "/home/u",
         "/home/u/.config/xisopelta",
         "/data/xisopelta/temp",
         false},
        {"not writable, variables but no home",
         false,
         "/cfg",
         "/data",
         {},
         "/cfg/xisopelta",
         "/data/xisopelta/temp",
         false},
        {"not writable, no variables and no home", false, {}, {}, {}, nullptr, nullptr, false},
        {"not writable, relative home", false, {}, {}, "home/u", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FolderEnvironment env{c.config, c.data, c.home};
        if (c.settings == nullptr) {
            EXPECT_THROW(ChooseUserFolders("/opt/xp", c.writable, env), Error);
            // Skips the comparisons below, which would build a path from a null pointer.
            continue;
        }
        const UserFolders got = ChooseUserFolders("/opt/xp", c.writable, env);
        EXPECT_EQ(got.Settings, fs::path(c.settings));
        EXPECT_EQ(got.Temp, fs::path(c.temp));
        EXPECT_EQ(got.BesideProgram, c.beside);
    }
}

TEST(UserFolders, SystemProgramFoldersAreNeverWritten) {
    // Root may write there, but a package owns those places; that, not the mode, is the reason.
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin", "/usr/bin/"}) {
        // The last entry has a trailing slash, so the comparison must not depend on how the path
        // is spelled.
        EXPECT_FALSE(ProgramFolderWritable(folder)) << folder;
        EXPECT_EQ(ProgramFolderUseOf(folder), ProgramFolderUse::System) << folder;
    }
    ScratchFolder scratch;
    EXPECT_TRUE(ProgramFolderWritable(scratch.Path()));
    EXPECT_EQ(ProgramFolderUseOf(scratch.Path()), ProgramFolderUse::Own);
    // A folder that does not exist counts as not writable rather than raising an error.
    EXPECT_FALSE(ProgramFolderWritable(scratch / "missing"));
}

// Whether `folder` is writable for another account than this one (root may write anywhere, so
// as root the check runs in a child that has become "nobody").
bool WritableForAnother(const fs::path& folder) {
    // Without root, this process is already an ordinary account and can be asked directly.
    if (::geteuid() != 0) return ProgramFolderWritable(folder);
    // Giving up root cannot be undone, so it happens in a child and the parent keeps its rights
    // for the remaining tests.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, since after setuid the process no longer has the right to
        // change it. The child leaves through _exit, so it does not run the exit handlers or flush
        // the output buffers copied from the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The answer travels back as the exit code: 1 for writable and 0 for not writable. Codes 2
        // and 3 mean that the check itself went wrong.
        switch (ProgramFolderUseOf(folder)) {
            case ProgramFolderUse::Own:
                ::_exit(1);
            case ProgramFolderUse::NotWritable:
                ::_exit(0);
            // A scratch folder should not count as a system folder, so this case leads to code 3
            // and fails the test in the parent.
            case ProgramFolderUse::System:
                break;
        }
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code, so WIFEXITED is tested before the code is read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "could not become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(UserFolders, FolderOthersMayNotWriteIsNotWritable) {
    ScratchFolder scratch;
    const fs::path shut = scratch / "shut";
    const fs::path open = scratch / "open";
    fs::create_directory(shut);
    fs::create_directory(open);
    // The other account must be able to pass through the parent folder; otherwise the open folder
    // would seem shut as well.
    fs::permissions(scratch.Path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    // Without root the check runs as the folder's owner, so the owner's write bit has to go
    // (0500). As root the folder belongs to root and the check runs as nobody, so 0755 is enough
    // to shut it.
    if (::geteuid() != 0)
        fs::permissions(shut, fs::perms::owner_read | fs::perms::owner_exec,
                        fs::perm_options::replace);
    else
        fs::permissions(shut,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
    EXPECT_FALSE(WritableForAnother(shut));
    EXPECT_TRUE(WritableForAnother(open));
}

TEST(UserFolders, CurrentChoiceReadsTheProcessEnvironment) {
    ScratchFolder scratch;
    ::setenv(kProgramFolderVariable, "/usr/bin", 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    // The variable names the program folder to use. /usr/bin counts as a system folder even for
    // root, so the XDG folders are chosen.
    const UserFolders installed = CurrentUserFolders();
    EXPECT_FALSE(installed.BesideProgram);
    EXPECT_EQ(installed.Settings, scratch / "cfg" / "xisopelta");
    EXPECT_EQ(installed.Temp, scratch / "data" / "xisopelta" / "temp");

    ::setenv(kProgramFolderVariable, scratch.Path().c_str(), 1);
    // Both XDG variables are still set, which shows that a writable program folder wins over them.
    const UserFolders portable = CurrentUserFolders();
    EXPECT_TRUE(portable.BesideProgram);
    EXPECT_EQ(portable.Settings, scratch.Path());
    EXPECT_EQ(portable.Temp, scratch / "temp");
    ::unsetenv(kProgramFolderVariable);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

TEST(UserFolders, SettingsFolderIsMadePrivateOnlyWhenItIsTheUsers) {
    ScratchFolder scratch;
    // Neither the settings folder nor its parent exists yet, so both have to be made, and both
    // with mode 0700.
    const UserFolders own{scratch / "cfg" / "xisopelta", scratch / "data" / "temp", false};
    MakeSettingsFolder(own);
    EXPECT_TRUE(fs::is_directory(own.Settings));
    EXPECT_EQ(ModeOf(own.Settings), 0700u);
    EXPECT_EQ(ModeOf(scratch / "cfg"), 0700u) << "a missing parent is private too";
    MakeSettingsFolder(own);  // already there: nothing to do

    // The folder is missing, but the last field says it lies beside the program, so the call must
    // leave it missing and not fail.
    const UserFolders beside{scratch / "program", scratch / "program" / "temp", true};
    MakeSettingsFolder(beside);
    EXPECT_FALSE(fs::exists(beside.Settings)) << "the program folder is never made";

    // A file where the folder should be is an error, not a silent failure at Save.
    testing::WriteBytes(scratch / "blocked", "x");
    // The parent in this path is a regular file, so no folder can be made below it.
    EXPECT_THROW(MakeSettingsFolder({scratch / "blocked" / "xisopelta", scratch / "t", false}),
                 Error);
}

}  // namespace
}  // namespace pelta::settings
