// The window as an installed program: its folder is a system one, so settings.txt and temp live
// in the user's XDG folders.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Unit1.h"
#include "pack/ImageWriter.h"
#include "skin/MessageBox.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using skin::MessageBox;

// Points the program folder and both XDG folders elsewhere through the environment, which must be
// done before a window is built. Tests create the window themselves with Open, since the state of
// the settings at start-up is part of what they check.
class InstalledWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XISOPELTA_PROGRAM_FOLDER", "/usr/bin", 1);
        ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
        MessageBox::ClearHistory();
    }
    void TearDown() override {
        // The window goes first, while the variables and the temporary home it was built with
        // still exist.
        m_form.reset();
        for (const char* name : {"XISOPELTA_PROGRAM_FOLDER", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            ::unsetenv(name);
        MessageBox::ClearHistory();
        // Whatever went wrong, nothing may be left in the system's folder.
        EXPECT_FALSE(fs::exists("/usr/bin/settings.txt"));
        EXPECT_FALSE(fs::exists("/usr/bin/temp"));
    }
    // Stands for a program start. The new window is built before the assignment destroys the
    // earlier one, so a reference from a previous call must not be used after this returns.
    TForm1& Open() {
        m_form = std::make_unique<TForm1>();
        Form1 = m_form.get();
        return *m_form;
    }
    fs::path SettingsFolder() const { return m_home / "config" / "xisopelta"; }
    fs::path Temp() const { return m_home / "data" / "xisopelta" / "temp"; }

    // Declared before m_form, so it is destroyed after it and the folders outlast the window.
    TempDir m_home;
    std::unique_ptr<TForm1> m_form;
};

TEST_F(InstalledWindowTest, SaveMakesThePrivateSettingsFolderAndTheNextStartReadsIt) {
    TForm1& form = Open();
    // A start without settings shows one box; the second start below must show none, which is the
    // sign that the saved file was found.
    ASSERT_EQ(MessageBox::History().size(), 1u) << "no settings yet: the information box";
    EXPECT_FALSE(form.Folders().BesideProgram);
    EXPECT_EQ(form.Session().TempFolder(), Temp());

    form.XboxIPEdit->setText("10.0.0.7");
    form.LoginEdit->setText("xbox");
    form.SaveButton->click();
    EXPECT_EQ(form.StatusBar1->PanelText(0), "Settings saved...");
    ASSERT_TRUE(fs::exists(SettingsFolder() / "settings.txt"));
    // Only the first two entries are compared, each ended by CR LF: the address, then the login.
    EXPECT_TRUE(ReadAll(SettingsFolder() / "settings.txt").starts_with("10.0.0.7\r\nxbox\r\n"));
    // The mask keeps just the nine access bits. 0700 means that nobody but the owner can list or
    // enter the folder.
    EXPECT_EQ(static_cast<unsigned>(fs::status(SettingsFolder()).permissions()) & 0777u, 0700u);

    MessageBox::ClearHistory();
    TForm1& again = Open();
    EXPECT_TRUE(MessageBox::History().empty());
    EXPECT_EQ(again.StatusBar1->PanelText(0), "Settings loaded...");
    EXPECT_EQ(again.XboxIPEdit->text(), "10.0.0.7");
}

TEST_F(InstalledWindowTest, LocalModeUnpacksIntoTheUsersDataFolder) {
    // The image lies outside the data folder, so whatever is found under Temp() was put there by
    // the extraction.
    const fs::path image = m_home / "game.iso";
    pack::WriteImageFile(
        pack::TreeNode::Dir("",
                            {pack::TreeNode::File("a.bin", "alpha"),
                             pack::TreeNode::Dir("d", {pack::TreeNode::File("b.bin", "beta")})}),
        image);
    TForm1& form = Open();
    form.OpenDialog1->SetNextFileName(QString::fromStdString(image.string()));
    form.LoadxISOButton->click();
    form.RadioGroup->Item(0)->click();
    MessageBox::ClearHistory();
    form.ExtractButton->click();
    EXPECT_EQ(form.StatusBar1->PanelText(0), "Done!");
    EXPECT_EQ(ReadAll(Temp() / "a.bin"), "alpha");
    // The nested file shows that subfolders are recreated and not flattened.
    EXPECT_EQ(ReadAll(Temp() / "d" / "b.bin"), "beta");
}

}  // namespace
}  // namespace pelta::testing
