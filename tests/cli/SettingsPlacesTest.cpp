// Where `settings` reads and writes: beside a program built from source, in the user's folders
// for an installed one; `settings show` says which.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CliRunner.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::testing::CliResult;
using pelta::testing::ReadAll;
using pelta::testing::TempDir;

// The commands as a copy in programFolder runs them, with the user's folders below root.
CliResult RunIn(const TempDir& root, const std::string& programFolder,
                const std::vector<std::string>& args) {
    // The program folder variable stands in for the real location, so /usr/bin can be tried
    // without installing anything. Setting both XDG variables keeps the settings and data of
    // whoever runs the tests out of reach.
    return pelta::testing::RunCli({.Args = args,
                                   .Environment = {"XISOPELTA_PROGRAM_FOLDER=" + programFolder,
                                                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                                                   "XDG_DATA_HOME=" + (root / "data").string()}},
                                  root.Path());
}

TEST(SettingsPlaces, InstalledProgramKeepsSettingsInTheUsersConfigFolder) {
    TempDir root;
    // Nothing below root exists yet, so set has to create config/xisopelta before it can save.
    CliResult r = RunIn(root, "/usr/bin", {"settings", "set", "--ip", "10.1.2.3"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path file = root / "config" / "xisopelta" / "settings.txt";
    EXPECT_TRUE(ReadAll(file).starts_with("10.1.2.3\r\n"));
    // This looks at the real system folder, so a settings.txt already lying there would fail the
    // test.
    EXPECT_FALSE(fs::exists("/usr/bin/settings.txt"));

    r = RunIn(root, "/usr/bin", {"settings", "show"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("IP address: 10.1.2.3"), std::string::npos) << r.out;
    // Path and reason are matched as one string, so the right file shown with the wrong
    // explanation also fails.
    EXPECT_NE(r.out.find("Settings:   " + file.string() +
                         " (in your folders: the program folder /usr/bin is a system folder)"),
              std::string::npos)
        << r.out;
    // Temp follows XDG_DATA_HOME while settings follow XDG_CONFIG_HOME, and the different folders
    // show that the two are not mixed up.
    EXPECT_NE(r.out.find("Temp:       " + (root / "data" / "xisopelta" / "temp").string()),
              std::string::npos)
        << r.out;
}

TEST(SettingsPlaces, WritableProgramFolderKeepsSettingsBesideTheProgram) {
    TempDir root;
    fs::create_directory(root / "program");
    const std::string program = (root / "program").string();
    ASSERT_EQ(RunIn(root, program, {"settings", "set", "--login", "xbox"}).code, 0);
    EXPECT_TRUE(fs::exists(root / "program" / "settings.txt"));
    // XDG_CONFIG_HOME is set here too, so this proves that the program folder wins when it can be
    // written, and that no second copy is saved.
    EXPECT_FALSE(fs::exists(root / "config" / "xisopelta" / "settings.txt"));

    const CliResult r = RunIn(root, program, {"settings", "show"});
    EXPECT_NE(r.out.find("Settings:   " + program + "/settings.txt (beside the program)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Temp:       " + program + "/temp"), std::string::npos) << r.out;
}

TEST(SettingsPlaces, UploadLooksForTheConsoleInTheSameSettingsFile) {
    TempDir root;
    // With neither --host nor a settings file there is no console to connect to. The image x.iso
    // does not exist either, but the missing address must be what gets reported, with the same
    // path that settings set would write.
    const CliResult r = RunIn(root, "/usr/bin", {"upload", "--dir", "game", "x.iso"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.err.find("save one in " + (root / "config" / "xisopelta" / "settings.txt").string()),
        std::string::npos)
        << r.err;
}

}  // namespace
