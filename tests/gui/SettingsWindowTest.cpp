/*
 * Checks how the window starts with no settings file, with a saved one and with one that cannot be
 * read. The constructor of the window loads the settings, so a restart is played by building
 * TForm1 again over the same program folder. The box history is cleared before each rebuild, since
 * the box from SetUp would otherwise be counted too.
 */
#include <filesystem>
#include <fstream>

#include "gui/WindowFixture.h"

namespace pelta::testing {
namespace {

using skin::MessageBox;
using SettingsWindowTest = WindowTest;

TEST_F(SettingsWindowTest, WithoutAFileTheBoxComesBeforeTheWindowAndSaveWritesOne) {
    // SetUp built the window: the box was answered while it was being created, unshown.
    ASSERT_EQ(MessageBox::History().size(), 1u);
    EXPECT_EQ(MessageBox::History()[0].kind, MessageBox::Kind::Information);
    EXPECT_EQ(MessageBox::History()[0].text,
              "Please enter your settings and save them.\r(Xbox IP, Login, Password etc.)");
    EXPECT_FALSE(Form().isVisible());
    EXPECT_EQ(Form().StatusBar1->PanelText(0), "Enter your settings and save!");
    EXPECT_TRUE(Form().XboxIPEdit->text().isEmpty());

    Form().show();
    Form().XboxIPEdit->setText("192.168.0.9");
    Form().LoginEdit->setText("xbox");
    Form().PassEdit->setText("secret");
    Form().PartEdit->setText("F:\\Games");
    // Puts the focus away from LoadxISOButton. A click made by code does not move the focus
    // itself, so finding it there afterwards shows that saving moved it.
    Form().XboxDirEdit->setFocus();
    Form().SaveButton->click();
    EXPECT_EQ(Form().StatusBar1->PanelText(0), "Settings saved...");
    EXPECT_EQ(Form().focusWidget(), Form().LoadxISOButton);
    EXPECT_TRUE(std::filesystem::exists(ProgramDir() / "settings.txt"));

    // The next start reads them back, without a box.
    MessageBox::ClearHistory();
    m_form = std::make_unique<TForm1>();
    EXPECT_TRUE(MessageBox::History().empty());
    EXPECT_EQ(Form().StatusBar1->PanelText(0), "Settings loaded...");
    EXPECT_EQ(Form().XboxIPEdit->text(), "192.168.0.9");
    EXPECT_EQ(Form().LoginEdit->text(), "xbox");
    EXPECT_EQ(Form().PassEdit->text(), "secret");
    EXPECT_EQ(Form().PartEdit->text(), "F:\\Games");
    // The one field left empty before saving has to come back empty, not with a neighbour's value.
    EXPECT_TRUE(Form().XboxDirEdit->text().isEmpty());
}

TEST_F(SettingsWindowTest, AnUnreadableFileShowsTheErrorBoxAndTheWindowStillOpens) {
    const std::filesystem::path file = ProgramDir() / "settings.txt";
    // A folder under that name fails to read for every user, whereas taking away the read
    // permission would not stop root.
    std::filesystem::create_directory(file);  // exists, but cannot be read as a file
    MessageBox::ClearHistory();
    m_form = std::make_unique<TForm1>();
    ASSERT_EQ(MessageBox::History().size(), 1u);
    EXPECT_EQ(MessageBox::History()[0].kind, MessageBox::Kind::Error);
    EXPECT_EQ(MessageBox::History()[0].caption, "..:: xISO Pelta v0.4b ::..");
    EXPECT_EQ(Form().StatusBar1->PanelText(0), "Idle...");
    // The steps before the settings load were done.
    EXPECT_EQ(Form().Session().TempFolder(), ProgramDir() / "temp");
    EXPECT_FALSE(TForm1::HintOf(Form().RadioGroup).isEmpty());
}

}  // namespace
}  // namespace pelta::testing
