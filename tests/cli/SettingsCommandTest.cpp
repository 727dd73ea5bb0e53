// Runs xisopelta-cli against a scratch program folder and configuration folder.
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/SettingsSteps.h"
#include "settings/PasswordProtection.h"
#include "support/CliRunner.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

using pelta::testing::ReadAll;
using pelta::testing::ShellQuoted;
using pelta::testing::TempDir;

// Runs the settings command against scratch folders below one temporary directory, named to it
// through environment variables, and judges it by exit code, output and the exact bytes left in
// settings.txt. A test either lets the command write that file or lays it down first with chosen
// CRLF lines, then runs set or show. Because the password is stored in protected form, its value
// is checked by loading the file through the window's own code. That load has to be given the same
// key folder the command used, or the line could not be opened.
void Spill(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The mask leaves only the nine owner, group and other bits, so results compare directly with
// values such as 0600. A missing path does not throw: its permissions are reported as unknown,
// which masks to 0777 and so still fails the checks below.
unsigned ModeOf(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

using Result = pelta::testing::CliResult;

class SettingsCommandTest : public ::testing::Test {
protected:
    std::filesystem::path Program() const { return m_root / "program"; }
    std::filesystem::path Config() const { return m_root / "config"; }
    std::filesystem::path File() const { return Program() / "settings.txt"; }
    // The command is told only Config() and appends this folder name itself, so the two must agree
    // for LoadSettings to find the key.
    std::filesystem::path Keys() const { return Config() / "xisopelta"; }

    // Config() is left uncreated on purpose: set has to make it, and the 0700 check on Keys() then
    // tests the mode the command chose.
    void SetUp() override { std::filesystem::create_directory(Program()); }

    Result Run(const std::vector<std::string>& args, const std::string& input = "") {
        return pelta::testing::RunCli(
            {.Args = args,
             .Input = input,
             .Environment = {"XISOPELTA_PROGRAM_FOLDER=" + Program().string(),
                             "XDG_CONFIG_HOME=" + Config().string()}},
            m_root.Path());
    }

    TempDir m_root;
};

TEST_F(SettingsCommandTest, ShowWithoutFileIsEmpty) {
    const Result r = Run({"settings", "show", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ip\":\"\",\"login\":\"\",\"password_set\":false,\"password_unreadable\":false,"
              "\"partition\":\"\"}\n");
    // Showing settings must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(SettingsCommandTest, SetSavesLikeTheWindowAndShowNeverPrintsThePassword) {
    Result r = Run({"settings", "set", "--ip", "192.168.0.2", "--login", "xbox", "--partition",
                    "F:\\Games", "--password-stdin"},
                   "top secret\n");
    ASSERT_EQ(r.code, 0) << r.err;

    const std::string text = ReadAll(File());
    // The file is four CRLF lines in fixed order: address, login, password, partition. The marker
    // opening line three tells a protected password from a plain one.
    EXPECT_TRUE(text.starts_with("192.168.0.2\r\nxbox\r\n" +
                                 std::string(pelta::settings::kProtectedMarker)))
        << text;
    EXPECT_TRUE(text.ends_with("\r\nF:\\Games\r\n"));
    EXPECT_EQ(text.find("top secret"), std::string::npos);
    EXPECT_EQ(ModeOf(File()), 0600u);
    EXPECT_EQ(ModeOf(Keys()), 0700u);
    EXPECT_EQ(ModeOf(pelta::settings::KeyFilePath(Keys())), 0600u);

    // The window's load reads what the command saved.
    pelta::testing::RecordingFrontend ui;
    ui.view.LoadSettings(Program(), Keys());
    EXPECT_EQ(ui.FieldText(pelta::form::Field::PassEdit), "top secret");
    EXPECT_EQ(ui.FieldText(pelta::form::Field::PartEdit), "F:\\Games");

    r = Run({"settings", "show", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The stored partition holds one backslash, JSON doubles it, and the C++ literal doubles each
    // again, hence four here.
    EXPECT_EQ(r.out,
              "{\"ip\":\"192.168.0.2\",\"login\":\"xbox\",\"password_set\":true,\"password_"
              "unreadable\":false,"
              "\"partition\":\"F:\\\\Games\"}\n");
    r = Run({"settings", "show"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Password:   set"), std::string::npos) << r.out;
    // Both streams are joined so that a leak into either one fails.
    EXPECT_EQ((r.out + r.err).find("top secret"), std::string::npos);
}

TEST_F(SettingsCommandTest, SetChangesOnlyTheGivenValues) {
    // The input ends in CRLF, and both characters have to be stripped: the load below expects
    // exactly "pw".
    ASSERT_EQ(Run({"settings", "set", "--ip", "10.0.0.1", "--password-stdin"}, "pw\r\n").code, 0);
    ASSERT_EQ(Run({"settings", "set", "--login", "l\xc3\xa9on"}).code, 0);
    const std::string text = ReadAll(File());
    // The login arrives as UTF-8, two bytes C3 A9 for the accented letter, and is stored as the
    // single byte E9. The show at the end must turn it back into the two bytes.
    EXPECT_TRUE(text.starts_with("10.0.0.1\r\nl\xe9on\r\n")) << text;
    pelta::testing::RecordingFrontend ui;
    ui.view.LoadSettings(Program(), Keys());
    EXPECT_EQ(ui.FieldText(pelta::form::Field::PassEdit), "pw");
    const Result r = Run({"settings", "show", "--json"});
    EXPECT_NE(r.out.find("\"login\":\"l\xc3\xa9on\""), std::string::npos) << r.out;
}

TEST_F(SettingsCommandTest, PlainPasswordIsProtectedAndForeignLineKept) {
    Spill(File(), "1.2.3.4\r\nxbox\r\nplain pw\r\nE:\r\n");
    // Even with no value given, set rewrites the file, which is what converts the plain line.
    ASSERT_EQ(Run({"settings", "set"}).code, 0);
    EXPECT_EQ(ReadAll(File()).find("plain pw"), std::string::npos);
    pelta::testing::RecordingFrontend ui;
    ui.view.LoadSettings(Program(), Keys());
    EXPECT_EQ(ui.FieldText(pelta::form::Field::PassEdit), "plain pw");

    // A line this user cannot open is not thrown away by a change of another value.
    const std::string foreign = pelta::settings::ProtectPassword("theirs", m_root / "other");
    // This line was protected with the key folder "other", so the key in Keys() cannot open it. It
    // must come through the rewrite byte for byte.
    Spill(File(), "1.2.3.4\r\nxbox\r\n" + foreign + "\r\nE:\r\n");
    ASSERT_EQ(Run({"settings", "set", "--ip", "5.6.7.8"}).code, 0);
    EXPECT_EQ(ReadAll(File()), "5.6.7.8\r\nxbox\r\n" + foreign + "\r\nE:\r\n");
    const Result r = Run({"settings", "show", "--json"});
    // An unreadable password is reported apart from an absent one, where both flags are false.
    EXPECT_NE(r.out.find("\"password_set\":false,\"password_unreadable\":true"), std::string::npos)
        << r.out;
}

TEST_F(SettingsCommandTest, RefusedInput) {
    Spill(File(), "old\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    // Code 1 is a value the command refuses, code 2 a command line it does not accept. In each
    // case the old file must survive untouched.
    const std::array<Case, 3> cases{{
        {"line break in a value", {"settings", "set", "--ip", "1.2.3.4\nx"}, 1},
        {"character the file cannot hold", {"settings", "set", "--login", "\xe2\x98\x83"}, 1},
        {"password as an argument", {"settings", "set", "--password", "pw"}, 2},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(ReadAll(File()), "old\r\n");
    }
}

TEST_F(SettingsCommandTest, JsonEscapesValues) {
    Spill(File(), "a\"b\\c\td\r\n\x01\r\n");
    const Result r = Run({"settings", "show", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ip\":\"a\\\"b\\\\c\\td\",\"login\":\"\\u0001\",\"password_set\":false,"
              "\"password_unreadable\":false,\"partition\":\"\"}\n");
}

}  // namespace
