/*
 * These tests run the form's LoadSettings and SaveSettings against real files and check what the
 * user would see and what ends up on disk. A recording frontend holds the fields, status texts,
 * boxes and focus, and logs the order in which they change. One scratch folder holds settings.txt
 * and another the password key, so a save followed by a load through a new frontend shows what
 * really went through the files. Some tests change the descriptor limit or the environment of the
 * whole process and put it back before they check results.
 */
#include "operations/SettingsSteps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SettingsTestFolder.h"
#include "base/Error.h"
#include "settings/IoError.h"
#include "settings/PasswordProtection.h"
#include "settings/SettingsFile.h"
#include "support/RecordingFrontend.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

using form::Control;
using form::Field;
using form::Text;
using testing::ReadAll;
using testing::ScratchFolder;
using testing::WriteBytes;

// Compared as a whole with the recorded box text, so the bare carriage return between the two
// sentences counts too.
constexpr const char* kNoFileInfo =
    "Please enter your settings and save them.\r(Xbox IP, Login, Password etc.)";

// Keeps the order of what the load does: boxes, status texts and field changes.
class OrderFrontend : public testing::RecordingFrontend {
public:
    // Each override calls the base class first, so its own records stay complete, and then adds to
    // one shared list. That list shows the order between boxes, status texts and fields.
    void Info(std::string_view text) override {
        RecordingFrontend::Info(text);
        events.push_back("info");
    }
    void SetText(Text t, std::string_view text) override {
        RecordingFrontend::SetText(t, text);
        if (t == Text::Status0) events.push_back("status:" + std::string(text));
    }
    void SetFieldText(Field f, std::string_view text) override {
        RecordingFrontend::SetFieldText(f, text);
        // Logs the field's enum number and not its text, so XboxIPEdit appears as "field:0".
        // Fields that a test sets itself are logged as well.
        events.push_back("field:" + std::to_string(static_cast<int>(f)));
        if (afterField) afterField(f);
    }
    std::string Field(form::Field f) const { return FieldText(f); }

    std::vector<std::string> events;
    // Runs inside SetFieldText once the change is recorded, which lets a test step in between two
    // fields of a load still in progress.
    std::function<void(form::Field)> afterField;
};

class SettingsStepsTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return m_program / "settings.txt"; }
    // Only names the key folder. The fixture does not create it, so each test starts without a key
    // there.
    std::filesystem::path Keys() const { return m_home / "xisopelta"; }
    void Load(OrderFrontend& ui) { ui.view.LoadSettings(m_program.Path(), Keys()); }
    void Save(OrderFrontend& ui) { ui.view.SaveSettings(m_program.Path(), Keys()); }

    ScratchFolder m_program;
    ScratchFolder m_home;
};

// One row of the load table. The four texts follow the order of the lines in the file: address,
// login, password, partition.
struct LoadCase {
    const char* name;
    std::optional<std::string> bytes;  // no file when empty
    std::array<std::string, 4> fields;
    const char* status;
    std::vector<std::string> infos;
};

TEST_F(SettingsStepsTest, LoadFillsFieldsFromTheFile) {
    const std::array<LoadCase, 8> cases{{
        {"no file", std::nullopt, {"", "", "", ""}, "Enter your settings and save!", {kNoFileInfo}},
        {"four lines",
         "192.168.0.2\r\nxbox\r\npw\r\nF:\r\n",
         {"192.168.0.2", "xbox", "pw", "F:"},
         "Settings loaded...",
         {}},
        {"two lines",
         "192.168.0.2\r\nxbox\r\n",
         {"192.168.0.2", "xbox", "", ""},
         "Settings loaded...",
         {}},
        {"empty file", "", {"", "", "", ""}, "Settings loaded...", {}},
        {"lf only",
         "192.168.0.2\nxbox\npw\nF:\n",
         {"192.168.0.2", "xbox", "pw", "F:"},
         "Settings loaded...",
         {}},
        {"20 characters",
         "192.168.100.200:2121\r\n",
         {"192.168.100.200:2121", "", "", ""},
         "Settings loaded...",
         {}},
        {"lone cr",
         "192.168\r.0.2\r\nxb\rox\r\n",
         {"192.168.0.2", "xbox", "", ""},
         "Settings loaded...",
         {}},
        {"byte 26 in line 2",
         "ip\r\nlog\x1ain\r\npw\r\nF:\r\n",
         {"ip", "log", "", ""},
         "Settings loaded...",
         {}},
    }};
    // Must keep the order of LoadCase::fields, since the loop pairs the two by index.
    const std::array<Field, 4> fields{Field::XboxIPEdit, Field::LoginEdit, Field::PassEdit,
                                      Field::PartEdit};
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one program folder, so the file of the row before has to go first.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(File());
        if (c.bytes) WriteBytes(File(), *c.bytes);
        OrderFrontend ui;
        Load(ui);
        for (std::size_t i = 0; i < fields.size(); ++i)
            EXPECT_EQ(ui.Field(fields[i]), c.fields[i]) << i;
        EXPECT_EQ(ui.TextOf(Text::Status0), c.status);
        EXPECT_EQ(ui.infos, c.infos);
        // The status comes last, after the fields or the box, so it reports a load that has
        // finished.
        EXPECT_EQ(ui.events.back(), std::string("status:") + c.status);
    }
}

TEST_F(SettingsStepsTest, NoFileShowsTheBoxBeforeTheStatusAndLeavesFieldsAlone) {
    OrderFrontend ui;
    Load(ui);
    // The full list has no field event: without a file the load does not even clear the fields.
    EXPECT_EQ(ui.events,
              (std::vector<std::string>{"info", "status:Enter your settings and save!"}));
    // A Save afterwards makes the file.
    ui.SetFieldText(Field::XboxIPEdit, "10.0.0.2");
    Save(ui);
    // An empty password is saved as a blank line, without the protection marker.
    EXPECT_EQ(ReadAll(File()), "10.0.0.2\r\n\r\n\r\n\r\n");
}

TEST_F(SettingsStepsTest, SaveWritesFieldsAndMovesTheFocus) {
    OrderFrontend ui;
    ui.SetFieldText(Field::XboxIPEdit, "192.168.100.200:2121");
    ui.SetFieldText(Field::LoginEdit, "xbox");
    ui.SetFieldText(Field::PartEdit, "F:\\Games");
    ui.SetFieldText(Field::XboxDirEdit, "NovaGame");
    Save(ui);
    EXPECT_EQ(ReadAll(File()), "192.168.100.200:2121\r\nxbox\r\n\r\nF:\\Games\r\n");
    EXPECT_EQ(ui.TextOf(Text::Status0), "Settings saved...");
    EXPECT_EQ(ui.focused, Control::LoadxISOButton);

    OrderFrontend next;
    Load(next);
    EXPECT_EQ(next.Field(Field::XboxIPEdit), "192.168.100.200:2121");
    // XboxDirEdit was filled before the save but is not among the four saved lines, so a new form
    // does not get it back.
    EXPECT_EQ(next.Field(Field::XboxDirEdit), "");
}

TEST_F(SettingsStepsTest, EmptyFieldsAreEmptyLines) {
    OrderFrontend ui;
    ui.SetFieldText(Field::PassEdit, "pw");
    Save(ui);
    const std::string text = ReadAll(File());
    // The password line is stored protected, so the test checks what surrounds it: two blank lines
    // for address and login, then the marker. The ending is the password's own line break followed
    // by the blank partition line, which makes four line feeds in all.
    ASSERT_TRUE(text.starts_with("\r\n\r\n" + std::string(settings::kProtectedMarker))) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(SettingsStepsTest, PlainPasswordIsProtectedByTheNextSave) {
    WriteBytes(File(), "192.168.0.2\r\nxbox\r\nmy plain pw\r\nF:\r\n");
    OrderFrontend first;
    Load(first);
    EXPECT_EQ(first.Field(Field::PassEdit), "my plain pw");
    Save(first);

    const std::string text = ReadAll(File());
    EXPECT_EQ(text.find("my plain pw"), std::string::npos);
    // The marker must directly follow the login line, so the password keeps its place as the third
    // line.
    EXPECT_NE(text.find("\r\nxbox\r\n" + std::string(settings::kProtectedMarker)),
              std::string::npos);
    // The save leaves the file readable and writable by its owner alone, whatever mode WriteBytes
    // created it with.
    EXPECT_EQ(testing::ModeOf(File()), 0600u);

    OrderFrontend second;
    Load(second);
    EXPECT_EQ(second.Field(Field::PassEdit), "my plain pw");
    EXPECT_EQ(second.TextOf(Text::Status0), "Settings loaded...");
    EXPECT_TRUE(second.infos.empty());
}

TEST_F(SettingsStepsTest, PasswordFromAnotherKeyLeavesPassEditEmpty) {
    // Protected with a key from a different folder than the one Load passes on, so the line is
    // well formed but cannot be opened.
    const std::string line = settings::ProtectPassword("theirs", m_home / "elsewhere");
    WriteBytes(File(), "192.168.0.2\r\nxbox\r\n" + line + "\r\nF:\r\n");
    OrderFrontend ui;
    // With old text in the field, an empty result proves that the load clears it and does not
    // merely skip it.
    ui.SetFieldText(Field::PassEdit, "stale");
    Load(ui);
    EXPECT_EQ(ui.Field(Field::XboxIPEdit), "192.168.0.2");
    EXPECT_EQ(ui.Field(Field::LoginEdit), "xbox");
    EXPECT_EQ(ui.Field(Field::PassEdit), "");
    // The partition line comes after the unreadable password, so this shows that the load carries
    // on past it.
    EXPECT_EQ(ui.Field(Field::PartEdit), "F:");
    ASSERT_EQ(ui.infos.size(), 1u);
    EXPECT_NE(ui.infos[0].find("password could not be read"), std::string::npos);
    EXPECT_NE(ui.TextOf(Text::Status0).find("password unreadable"), std::string::npos);
}

TEST_F(SettingsStepsTest, KeyOpenToOthersSaysSoAtLoadAndRefusesTheSave) {
    WriteBytes(File(), "192.168.0.2\r\nxbox\r\npw\r\nF:\r\n");
    OrderFrontend first;
    Load(first);
    Save(first);  // makes the key and protects the password
    // Has to follow the save, because the key file does not exist before it.
    ASSERT_EQ(::chmod(settings::KeyFilePath(Keys()).c_str(), 0644), 0);

    OrderFrontend second;
    Load(second);
    EXPECT_EQ(second.Field(Field::PassEdit), "");
    ASSERT_EQ(second.infos.size(), 1u);
    EXPECT_NE(second.infos[0].find("is open to other users (mode 0644)"), std::string::npos)
        << second.infos[0];
    EXPECT_NE(second.infos[0].find("chmod 600"), std::string::npos);
    // A password is needed here: an empty one would be written as a blank line and would not put
    // the key to use.
    second.SetFieldText(Field::PassEdit, "pw");
    EXPECT_THROW(Save(second), Error);
}

TEST_F(SettingsStepsTest, FailedOpenLeavesFieldsAndStatus) {
    WriteBytes(File(), "192.168.0.2\r\n");
    OrderFrontend ui;
    // dup returns the lowest free number, so all the numbers below it are in use. If it gives 3, a
    // limit of 3 allows only 0 to 2, and the next open fails with EMFILE.
    const int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    // UndefinedBehaviorSanitizer checks an object's type through a pipe the first time it meets
    // the type: meet IoError now, while a descriptor is still free.
    try {
        throw settings::IoError::FromErrno(EMFILE, File());
    } catch (const settings::IoError& e) {
        EXPECT_STREQ(e.what(), "Too many open files");
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
    // afterwards.
    lowered.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Only plain calls while the limit is low: a sanitizer's own checks may need a descriptor.
    const std::filesystem::path program = m_program.Path();
    const std::filesystem::path keys = Keys();
    std::string message;
    try {
        ui.view.LoadSettings(program, keys);
    } catch (const settings::IoError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(message, "Too many open files");
    // The open fails before the form is touched: no field, no status and no box.
    EXPECT_TRUE(ui.events.empty());
}

// The descriptor this process holds on `file`, found through /proc.
int DescriptorOf(const std::filesystem::path& file) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Compares the link's target with the path as text, so `file` must be absolute and free of
        // links. An entry that cannot be read yields an empty path and is passed over.
        if (std::filesystem::read_symlink(entry.path(), ec) == file)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

TEST_F(SettingsStepsTest, ReadErrorKeepsTheFieldsReadBefore) {
    // The first read takes exactly the first line; the second line needs another read, which
    // is made to fail by putting a folder behind the file's descriptor.
    const std::string first(settings::SettingsReader::kChunkSize - 2, '1');
    // The first line is two bytes short of a chunk, and its "\r\n" fills the chunk exactly.
    // Nothing of "xbox" is buffered when the first field is set.
    WriteBytes(File(), first + "\r\nxbox\r\npw\r\nF:\r\n");
    std::filesystem::create_directory(m_home / "folder");
    OrderFrontend ui;
    ui.afterField = [&](Field f) {
        if (f != Field::XboxIPEdit) return;
        const int fd = DescriptorOf(File());
        // A fatal assertion returns only from this lambda, not from the test, and needs it to
        // return void.
        ASSERT_GE(fd, 0);
        // dup2 puts the folder behind the number the reader already uses, so its next read fails
        // with EISDIR. Closing the folder's first descriptor does not affect that copy.
        const int folder = ::open((m_home / "folder").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(folder, 0);
        ::dup2(folder, fd);
        ::close(folder);
    };
    std::string message;
    try {
        Load(ui);
    } catch (const settings::IoError& e) {
        message = e.what();
    }
    EXPECT_EQ(message,
              "I/O error " + std::to_string(EISDIR) + " (" + File().string() + ": Is a directory)");
    EXPECT_EQ(ui.Field(Field::XboxIPEdit), first);
    // One field and nothing else: the failed read leaves no status behind.
    EXPECT_EQ(ui.events, std::vector<std::string>{"field:0"});
}

// A settings.txt linked to another file (another user's, say) is shown as the error it is.
TEST_F(SettingsStepsTest, ALinkedSettingsFileIsAnErrorAndNothingIsLoaded) {
    // The target holds four good lines, so only the link itself can make the load fail.
    WriteBytes(m_home / "theirs.txt", "10.0.0.9\r\nthem\r\ntheirs\r\nE:\r\n");
    std::filesystem::create_symlink(m_home / "theirs.txt", File());
    OrderFrontend ui;
    const std::string message = testing::ErrorOf([&] { Load(ui); });
    EXPECT_EQ(message, "I/O error " + std::to_string(ELOOP) + " (" + File().string() +
                           " is a symbolic link, which the settings never follow)");
    EXPECT_TRUE(ui.events.empty());
}

TEST_F(SettingsStepsTest, FailedSaveSetsNoStatusAndNoFocus) {
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string ip;
        // Null accepts an Error with whatever text.
        const char* message;
    };
    // A line feed inside the address would split it into two lines and shift the login, password
    // and partition down by one.
    const std::array<Case, 2> cases{{
        {"missing folder", m_program / "gone", "1.2.3.4", "Invalid filename"},
        {"line break in a value", m_program.Path(), "1.2.3.4\nxbox", nullptr},
    }};
    WriteBytes(File(), "old\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderFrontend ui;
        ui.SetFieldText(Field::XboxIPEdit, c.ip);
        ui.SetFieldText(Field::PassEdit, "pw");
        // Filling in the fields was logged too, so the list is emptied to leave only what the save
        // does.
        ui.events.clear();
        try {
            ui.view.SaveSettings(c.folder, Keys());
            ADD_FAILURE() << "Save did not fail";
        } catch (const Error& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_TRUE(ui.events.empty());
        EXPECT_FALSE(ui.focused.has_value());
        // For the line break the save aims at this very file, so the old bytes show that it was
        // refused before anything was overwritten.
        EXPECT_EQ(ReadAll(File()), "old\r\n");
    }
}

TEST_F(SettingsStepsTest, DefaultKeyFolderComesFromXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
    OrderFrontend ui;
    ui.SetFieldText(Field::PassEdit, "pw");
    // Without a key folder argument, the save and the load below must both arrive at the same
    // default.
    ui.view.SaveSettings(m_program.Path());
    OrderFrontend next;
    next.view.LoadSettings(m_program.Path());
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    // Nothing in the test creates these folders, so the save has to make them along with the key.
    EXPECT_TRUE(std::filesystem::is_regular_file(m_home / "config" / "xisopelta" / "password.key"));
    EXPECT_EQ(next.Field(Field::PassEdit), "pw");
}

}  // namespace
}  // namespace pelta::operations
