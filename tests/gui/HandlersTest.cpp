/*
 * Checks what the window's controls do when clicked or typed into, mostly without an image: the
 * tests enable controls by hand to reach a handler directly. Type and Backspace send key events to
 * an edit field, so the limits on typing are met as a user would meet them, while SetFieldText
 * takes the program's own way in. The abort test needs a real run, and queues its click on a
 * zero-delay timer that fires inside the extraction. Message boxes are read from a shared history,
 * which is cleared before each action whose boxes are counted.
 */
#include <QKeyEvent>
#include <QTimer>

#include <array>

#include "gui/WindowFixture.h"
#include "pack/ImageWriter.h"
#include "skin/MessageBox.h"

namespace pelta::testing {
namespace {

using skin::MessageBox;
using HandlersTest = WindowTest;

TEST_F(HandlersTest, AbortSetsTheFlagAndDisablesBothButtons) {
    // No image is loaded, so both buttons are enabled by hand; otherwise there would be no change
    // to see.
    Form().ExtractButton->setEnabled(true);
    Form().AbortButton->setEnabled(true);
    Form().AbortButton->click();
    // With no run under way there is nothing to stop.
    EXPECT_FALSE(Form().Session().ExtractRunning());
    EXPECT_FALSE(Form().ExtractButton->isEnabled());
    EXPECT_FALSE(Form().AbortButton->isEnabled());
}

// Abort answered with Cancel: Extract stays disabled until a mode is chosen again, and the
// Extract after that runs in full (nothing of the aborted run is left to stop it).
TEST_F(HandlersTest, AfterAbortAndCancelTheNextExtractRunsInFull) {
    std::vector<pack::TreeNode> files;
    for (int i = 0; i < 40; ++i)
        files.push_back(
            pack::TreeNode::File("f" + std::to_string(i) + ".bin", std::string(70000, 'z')));
    const std::filesystem::path file = Files() / "game.iso";
    pack::WriteImageFile(pack::TreeNode::Dir("", files), file);
    Form().show();
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(file.string()));
    Form().LoadxISOButton->click();
    Form().RadioGroup->Item(0)->click();
    MessageBox::ClearHistory();
    // Set before Extract is clicked, since the abort box opens while that click is still being
    // handled.
    MessageBox::SetNextAnswer(MessageBox::Answer::Cancel);
    // The click arrives from the event loop that the extraction runs while its files are written.
    QTimer::singleShot(0, &Form(), [this] { Form().AbortButton->click(); });
    Form().ExtractButton->click();
    ASSERT_EQ(MessageBox::History().size(), 1u);
    EXPECT_TRUE(MessageBox::History()[0].text.startsWith("User aborted xISO operation."));
    EXPECT_FALSE(Form().ExtractButton->isEnabled());
    EXPECT_FALSE(Form().Session().ExtractRunning());

    // Choosing a mode again is the one step between the aborted run and the next; the image is not
    // loaded a second time.
    Form().RadioGroup->Item(0)->click();
    ASSERT_TRUE(Form().ExtractButton->isEnabled());
    MessageBox::ClearHistory();
    Form().ExtractButton->click();
    ASSERT_EQ(MessageBox::History().size(), 1u);
    EXPECT_EQ(MessageBox::History()[0].text, "xISO image extracted.");
    // The second run uses the same temp folder, where the first may have left some files. All
    // forty must be there at full length, whichever run wrote them first.
    size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ProgramDir() / "temp")) {
        EXPECT_EQ(entry.file_size(), 70000u);
        ++written;
    }
    EXPECT_EQ(written, 40u);
}

TEST_F(HandlersTest, EveryClickOnTheModeGroupEnablesExtract) {
    Form().show();
    Form().RadioGroup->setEnabled(true);
    struct Case {
        const char* name;
        std::function<void()> click;
        // The item index expected after the click; -1 stands for no choice.
        int chosen;
    };
    const std::array<Case, 3> cases{
        Case{"item 0", [&] { Form().RadioGroup->Item(0)->click(); }, 0},
        Case{"item 1", [&] { Form().RadioGroup->Item(1)->click(); }, 1},
        Case{"the group's own area",
             [&] {
                 SendClick(Form().RadioGroup, {150, 100});
             },
             -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from no choice and a disabled Extract, so what the earlier row did
        // cannot make this one pass.
        Form().RadioGroup->SetItemIndex(-1);
        Form().ExtractButton->setEnabled(false);
        // The point used by the third row must not lie on a child widget, or that click would
        // choose an item and not reach the group itself.
        ASSERT_EQ(Form().RadioGroup->childAt(150, 100), nullptr);
        c.click();
        EXPECT_TRUE(Form().ExtractButton->isEnabled());
        EXPECT_EQ(Form().RadioGroup->ItemIndex(), c.chosen);
    }
    // The last row leaves no item chosen, which reads as Mode::None. Item 1 then gives
    // Mode::Pelta, and ClearMode takes the choice back to -1.
    EXPECT_EQ(Form().GetMode(), operations::Mode::None);
    Form().RadioGroup->Item(1)->click();
    EXPECT_EQ(Form().GetMode(), operations::Mode::Pelta);
    Form().ClearMode();
    EXPECT_EQ(Form().RadioGroup->ItemIndex(), -1);
}

TEST_F(HandlersTest, TheTitleBoxSwitchesTheTitleFieldAndKeepsItsText) {
    Form().RenXBECheckBox->setEnabled(true);
    Form().RenXBEEdit->setText("My Game");
    // The box starts unchecked, so three clicks give on, off and on again. The second enabling
    // shows that the text survived the time the field was off.
    for (bool expected : {true, false, true}) {
        Form().RenXBECheckBox->click();
        EXPECT_EQ(Form().RenXBEEdit->isEnabled(), expected);
        EXPECT_EQ(Form().TitleChecked(), expected);
        EXPECT_EQ(Form().RenXBEEdit->text(), "My Game");
    }
}

// Sends one key press for each UTF-16 unit, with the text set and the key code left at 0. A
// character that takes two units would arrive as two separate presses, so tests with such
// characters use insert() instead.
void Type(QWidget* w, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

// Deleting is recognised by its key code, so this press carries a code and no text.
void Backspace(QWidget* w) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

TEST_F(HandlersTest, LimitsStopTypingButNotTheProgram) {
    // Seventeen characters are typed and the first fifteen stay, the length of the longest dotted
    // IPv4 address.
    Type(Form().XboxIPEdit, "192.168.100.200.7");
    EXPECT_EQ(Form().XboxIPEdit->text(), "192.168.100.200");
    Form().RenXBEEdit->setEnabled(true);
    Type(Form().RenXBEEdit, QString(50, 'a'));
    EXPECT_EQ(Form().RenXBEEdit->text().size(), 40);
    // The login field has no limit that 400 characters would reach, so the limits belong to single
    // fields and not to all of them.
    Type(Form().LoginEdit, QString(400, 'b'));
    EXPECT_EQ(Form().LoginEdit->text().size(), 400);

    // Text placed by the program stays whole; typing adds nothing, deleting still works.
    Form().SetFieldText(form::Field::XboxIPEdit, "12345678901234567890");
    EXPECT_EQ(Form().XboxIPEdit->text(), "12345678901234567890");
    Type(Form().XboxIPEdit, "x");
    EXPECT_EQ(Form().XboxIPEdit->text(), "12345678901234567890");
    // The text is 20 long, over the typing limit of 15, yet a deletion takes off just the last
    // character and does not cut the rest down to the limit.
    Backspace(Form().XboxIPEdit);
    EXPECT_EQ(Form().XboxIPEdit->text(), "1234567890123456789");
}

// The title stays UTF-8 for the core (the XBE holds UTF-16), and the field's limit of 40 counts
// UTF-16 units without ever keeping half of a character that takes two.
TEST_F(HandlersTest, TheTitleTravelsAsUtf8AndItsLimitNeverSplitsACharacter) {
    const std::string title = "\u20ac \u4e2d\u6587 \U0001F3AE";
    Form().SetFieldText(form::Field::RenXBEEdit, title);
    EXPECT_EQ(Form().RenXBEEdit->text(), QString::fromUtf8(title));
    EXPECT_EQ(Form().FieldText(form::Field::RenXBEEdit), title);

    const QString emoji = QString::fromUtf8("\U0001F3AE");
    Form().RenXBEEdit->setEnabled(true);
    Form().RenXBEEdit->clear();
    // 39 units plus the 2 of the emoji would make 41, so the whole emoji is refused and the text
    // stays at 39, one short of the limit.
    Type(Form().RenXBEEdit, QString(39, 'a'));
    Form().RenXBEEdit->insert(emoji);
    EXPECT_EQ(Form().RenXBEEdit->text(), QString(39, 'a'));
    Form().RenXBEEdit->clear();
    // 38 + 2 is exactly 40, so the first emoji fits and the second is dropped whole.
    Type(Form().RenXBEEdit, QString(38, 'a'));
    Form().RenXBEEdit->insert(emoji + emoji);
    EXPECT_EQ(Form().RenXBEEdit->text(), QString(38, 'a') + emoji);
}

TEST_F(HandlersTest, FieldsTravelAsWindows1252Bytes) {
    // In Windows-1252 the byte E9 is an accented e. The field shows the character and gives back
    // the same single byte, whereas the title field travels as UTF-8.
    Form().SetFieldText(form::Field::PartEdit, "F:\\Caf\xe9s");
    EXPECT_EQ(Form().PartEdit->text(), QString::fromUtf8("F:\\Caf\u00e9s"));
    EXPECT_EQ(Form().FieldText(form::Field::PartEdit), "F:\\Caf\xe9s");
}

TEST(ErrorBoxText, AddsAFullStopOnlyAfterCharactersThatSortAfterIt) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // The last character decides, by its code against that of the full stop, 2E. The slash is 2F,
    // just above, and gets one; the comma (2C), the closing bracket (29) and the exclamation mark
    // (21) are below and do not. An empty text stays empty.
    constexpr std::array kCases{
        Case{"File not found", "File not found."},
        Case{"I/O error 5", "I/O error 5."},
        Case{"Done.", "Done."},
        Case{"Stop!", "Stop!"},
        Case{"Socket Error # 111\rConnection refused", "Socket Error # 111\rConnection refused."},
        Case{"name (copy)", "name (copy)"},
        Case{"path/", "path/."},
        Case{"a,", "a,"},
        Case{"", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MessageBox::ErrorText(QString::fromLatin1(c.text)), QString::fromLatin1(c.shown));
    }
}

TEST_F(HandlersTest, AnErrorInAHandlerShowsTheErrorBoxAndChangesNothingElse) {
    // This file is never created, so opening it is what fails.
    const std::filesystem::path missing = Files() / "gone.iso";
    MessageBox::ClearHistory();
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(missing.string()));
    Form().LoadxISOButton->click();
    ASSERT_EQ(MessageBox::History().size(), 1u);
    const MessageBox::Shown& box = MessageBox::History().front();
    EXPECT_EQ(box.kind, MessageBox::Kind::Error);
    EXPECT_EQ(box.caption, "..:: xISO Pelta v0.4b ::..");
    EXPECT_FALSE(box.withCancel);
    EXPECT_TRUE(box.text.contains("gone.iso")) << box.text.toStdString();
    // The wording after the file name may come from the system, so only the rule of ErrorText is
    // checked: the text ends in a full stop or in a character that sorts before it.
    EXPECT_TRUE(box.text.endsWith('.') || box.text.back() < QChar(u'.')) << box.text.toStdString();
    // The window goes on: the texts the load had not reached are untouched.
    EXPECT_EQ(Form().Label1->text(), "File           : ");
    EXPECT_TRUE(Form().LoadxISOButton->isEnabled());
}

// The clock shows the time of day of the time since Extract: past 24 hours it starts again.
TEST_F(HandlersTest, TheTimerTickShowsTheClock) {
    struct Case {
        double hours;
        const char* shown;
    };
    const std::array cases = {
        Case{1.0 + 2.0 / 60 + 3.0 / 3600, "Elapsed: 01:02:03"},
        Case{25.0, "Elapsed: 01:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Times are counted in days, so hours are divided by 24. The start is put into the past
        // and the handler called directly, which saves waiting: 25 hours ago must read 01:00:00.
        Form().View().SetRunStart(Form().Now() - c.hours / 24);
        Form().Timer1Timer();
        EXPECT_EQ(Form().Label18->text(), c.shown);
    }
}

}  // namespace
}  // namespace pelta::testing
