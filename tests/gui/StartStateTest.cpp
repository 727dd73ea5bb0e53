/*
 * Compares a newly built window with fixed tables: place, text and state of the controls, then
 * captions, components, hints, input limits, tab order and file filter. Each test gets its own
 * window from the fixture and changes nothing but visibility and focus. A deliberate change to the
 * layout or the wording therefore needs the same change in these tables.
 */
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <array>

#include "gui/WindowFixture.h"
#include "skin/Edit.h"
#include "skin/Label.h"
#include "skin/ProgressBar.h"
#include "skin/StatusBar.h"

namespace pelta::testing {
namespace {

// The geometry is x, y, width and height relative to suiForm1, not to the screen. StatusBar1, for
// example, starts at 531 and is 19 high, so it ends at 550, the height of the frame.
struct Case {
    const char* name;
    QRect geometry;
    // An empty string is still compared and demands an empty control, while nullptr skips the
    // comparison.
    const char* text;  // caption or text; nullptr where the control has none
    bool enabled;
    bool checked;
};

// Every control on the frame, as the window shows it first.
constexpr std::array kCases{
    Case{"Bevel1", {16, 40, 425, 9}, nullptr, true, false},
    Case{"LoadxISOButton", {16, 56, 80, 27}, "Load xISO", true, false},
    Case{"Label1", {120, 56, 55, 13}, "File           : ", true, false},
    Case{"Bevel4", {120, 72, 321, 9}, nullptr, true, false},
    Case{"Label2", {120, 80, 55, 13}, "Header ID: ", true, false},
    Case{"Label3", {120, 96, 55, 13}, "Tail ID      : ", true, false},
    Case{"ContainerLabel", {16, 96, 96, 13}, "", true, false},
    Case{"Bevel2", {16, 120, 425, 106}, nullptr, true, false},
    Case{"Label5", {24, 128, 103, 13}, "Number of files     :     ", true, false},
    Case{"Label6", {24, 146, 104, 13}, "Number of folders :     ", true, false},
    Case{"Label7", {24, 164, 104, 13}, "Total xISO size     :     ", true, false},
    Case{"Label4", {24, 182, 103, 13}, "XBE title               :     ", true, false},
    Case{"RenXBECheckBox", {24, 200, 93, 17}, "Rename XBE :", false, false},
    Case{"RenXBEEdit", {128, 200, 305, 19}, "", false, false},
    Case{"Label9", {232, 240, 40, 13}, "Xbox IP:", true, false},
    Case{"Label12", {352, 240, 87, 13}, "Xbox 'partition/dir':", true, false},
    Case{"RadioGroup", {16, 250, 209, 106}, nullptr, false, false},
    Case{"XboxIPEdit", {232, 256, 89, 19}, "", true, false},
    Case{"PartEdit", {352, 256, 89, 19}, "", true, false},
    Case{"Label10", {232, 280, 29, 13}, "Login:", true, false},
    Case{"Label13", {352, 280, 74, 13}, "Game dir name:", true, false},
    Case{"LoginEdit", {232, 296, 89, 19}, "", true, false},
    Case{"XboxDirEdit", {352, 296, 89, 19}, "", true, false},
    Case{"Label11", {232, 320, 49, 13}, "Password:", true, false},
    Case{"SaveButton", {352, 328, 88, 27}, "Save", true, false},
    Case{"PassEdit", {232, 336, 89, 19}, "", true, false},
    Case{"Label8", {16, 368, 118, 13}, "xISO extraction progress:", true, false},
    Case{"ProgressBar1", {16, 384, 425, 12}, nullptr, true, false},
    Case{"Bevel5", {16, 408, 425, 9}, nullptr, true, false},
    Case{"Label14", {16, 424, 131, 13}, "Current file upload progress:", true, false},
    Case{"ProgressBar2", {16, 440, 425, 12}, nullptr, true, false},
    Case{"Label15", {16, 456, 131, 13}, "Total xISO upload progress:", true, false},
    Case{"ProgressBar3", {16, 472, 425, 12}, nullptr, true, false},
    Case{"AbortButton", {16, 496, 80, 27}, "Abort", false, false},
    Case{"Label18", {104, 496, 44, 13}, "Elapsed: ", true, false},
    Case{"Label16", {104, 512, 78, 13}, "Average speed: ", true, false},
    Case{"ExtractButton", {360, 496, 80, 27}, "Extract", false, false},
    Case{"StatusBar1", {0, 531, 458, 19}, nullptr, true, false},
};

// Check boxes and push buttons share the QAbstractButton branch. A widget of none of the three
// kinds gives an empty text.
QString TextOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return {};
}

using StartStateTest = WindowTest;

TEST_F(StartStateTest, EveryControlStartsAtItsPlaceWithItsTextAndState) {
    // Fonts and styles may be settled only when a widget is shown, and the width check below
    // measures with the label's font.
    Form().show();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The search stays on the first level, so a widget inside another control cannot stand in
        // for a missing one. The ASSERT ends the whole test at the first missing name, because the
        // lines after it use the pointer.
        auto* w = Form().suiForm1->findChild<QWidget*>(c.name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), c.geometry);
        if (c.text) {
            EXPECT_EQ(TextOf(w), QString::fromLatin1(c.text));
        }
        EXPECT_EQ(w->isEnabled(), c.enabled);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(b->isChecked(), c.checked);
        }
        // A label the size of its design holds its whole text in the font it has here.
        if (auto* l = qobject_cast<QLabel*>(w)) {
            EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), c.geometry.width());
        }
    }
}

TEST_F(StartStateTest, TheFrameItsCaptionsAndComponents) {
    EXPECT_EQ(Form().suiForm1->objectName(), "suiForm1");
    EXPECT_EQ(Form().suiForm1->geometry(), QRect(1, 0, 458, 550));
    EXPECT_EQ(Form().pos(), QPoint(280, 82));
    EXPECT_EQ(Form().suiForm1->Caption(), ".::  xISO Pelta v0.4b  ::.");
    EXPECT_EQ(Form().windowTitle(), "..:: xISO Pelta v0.4b ::..");
    EXPECT_TRUE(Form().windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(Form().windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(Form().minimumSize(), QSize(125, 50));

    EXPECT_EQ(Form().OpenDialog1->objectName(), "OpenDialog1");
    EXPECT_EQ(Form().IdFTP1->objectName(), "IdFTP1");
    EXPECT_EQ(Form().IdAntiFreeze1->objectName(), "IdAntiFreeze1");
    EXPECT_FALSE(Form().IdAntiFreeze1->Active());
    EXPECT_EQ(Form().Timer1->objectName(), "Timer1");
    // In milliseconds: once started, the timer fires about ten times a second until it is stopped.
    EXPECT_EQ(Form().Timer1->interval(), 100);
    EXPECT_FALSE(Form().Timer1->isActive());
    EXPECT_FALSE(Form().Timer1->isSingleShot());

    for (skin::ProgressBar* bar : {Form().ProgressBar1, Form().ProgressBar2, Form().ProgressBar3}) {
        SCOPED_TRACE(bar->objectName().toStdString());
        EXPECT_EQ(bar->Position(), 0);
        EXPECT_EQ(bar->Maximum(), 100);
    }
    // Asserted, because the next lines read panels 0 and 1.
    ASSERT_EQ(Form().StatusBar1->PanelCount(), 2);
    // Together the panels take 450 of the 458 pixels of the bar.
    EXPECT_EQ(Form().StatusBar1->PanelWidth(0), 300);
    EXPECT_EQ(Form().StatusBar1->PanelWidth(1), 150);
    EXPECT_EQ(Form().StatusBar1->PanelText(1), "Not connected");
    // Minus one stands for no chosen mode, so the user has to pick one.
    EXPECT_EQ(Form().RadioGroup->ItemIndex(), -1);
    EXPECT_EQ(Form().RadioGroup->Caption(), "Mode:");
    EXPECT_EQ(Form().RadioGroup->Item(0)->text(), "Local - Extract to Pelta 'temp' folder");
    EXPECT_EQ(Form().RadioGroup->Item(1)->text(), "Pelta - Extract and transfer 'on-the-fly'");
    for (int i = 0; i < 2; ++i) {
        QRadioButton* item = Form().RadioGroup->Item(i);
        // The size hint covers the round mark as well as the text, so an item at least that wide
        // shows its whole caption.
        EXPECT_LE(item->sizeHint().width(), item->width()) << "mode item " << i << " is cut";
    }
    EXPECT_EQ(Form().Session().TempFolder(), ProgramDir() / "temp");
    EXPECT_FALSE(Form().Session().ExtractRunning());
}

TEST_F(StartStateTest, HintsLimitsAndMask) {
    // The hint keeps its two carriage returns, while the tool tip needs line feeds to break.
    // Splitting the tip at those gives the three parts expected below.
    EXPECT_EQ(TForm1::HintOf(Form().RadioGroup),
              "Extraction mode:\rLocal - extracts to the temp dir of Pelta\rPelta - extracts file "
              "by file and transfers them on the fly");
    // Shown as three lines.
    EXPECT_EQ(Form().RadioGroup->toolTip().split('\n').size(), 3);
    EXPECT_EQ(Form().LoadxISOButton->toolTip(), "Choose the xISO to extract");
    for (QWidget* w :
         {static_cast<QWidget*>(Form().SaveButton), static_cast<QWidget*>(Form().AbortButton),
          static_cast<QWidget*>(Form().ExtractButton)})
        EXPECT_TRUE(w->toolTip().isEmpty());

    // The limit of 15 for XboxIPEdit is just enough for the longest dotted address, such as
    // 255.255.255.255.
    struct Limit {
        skin::Edit* edit;
        int limit;
    };
    for (const Limit& l :
         {Limit{Form().RenXBEEdit, 40}, Limit{Form().XboxIPEdit, 15}, Limit{Form().PartEdit, 255},
          Limit{Form().XboxDirEdit, 255}, Limit{Form().LoginEdit, 0}, Limit{Form().PassEdit, 0}}) {
        SCOPED_TRACE(l.edit->objectName().toStdString());
        EXPECT_EQ(l.edit->Limit(), l.limit);
    }
    // This mode hides only what is drawn; text() still returns the password as typed.
    EXPECT_EQ(Form().PassEdit->echoMode(), QLineEdit::Password);
}

TEST_F(StartStateTest, TabOrderSkipsDisabledControls) {
    Form().show();
    Form().LoadxISOButton->setFocus();
    // LoadxISOButton is both the start and the last stop, so the walk also shows that the circle
    // closes with no further stop in between.
    const std::array<QWidget*, 7> expected{
        Form().XboxIPEdit,  Form().LoginEdit,  Form().PassEdit,      Form().PartEdit,
        Form().XboxDirEdit, Form().SaveButton, Form().LoadxISOButton};
    QWidget* at = Form().LoadxISOButton;
    for (QWidget* next : expected) {
        // One step is taken before the test, because the current control meets the condition
        // itself and the walk would never leave it.
        at = at->nextInFocusChain();
        // The focus chain is a ring of all widgets, including labels and disabled controls, so
        // whatever Tab would not stop at is stepped over here. RenXBEEdit, AbortButton and
        // ExtractButton drop out because they start disabled. The loop ends at the latest when it
        // is back at LoadxISOButton.
        while (!(at->isEnabled() && at->focusPolicy() & Qt::TabFocus && at->isVisibleTo(&Form())))
            at = at->nextInFocusChain();
        // Names are compared instead of pointers, so a failure tells which control came and which
        // was due.
        EXPECT_EQ(at->objectName(), next->objectName());
    }
}

TEST_F(StartStateTest, FileFilterTakesIsoAndCompressedImagesInAnyCase) {
    const skin::OpenDialog& dialog = *Form().OpenDialog1;
    // Descriptions and patterns alternate between the bars, and semicolons part the patterns of
    // one entry. This text holds two entries, numbered 0 and 1.
    EXPECT_EQ(
        dialog.Filter(),
        "Xbox ISO (xISO)|*.iSO|All Xbox images (xISO, CCI, CSO, ZSO)|*.iSO;*.cci;*.cso;*.zso");
    EXPECT_EQ(dialog.DefaultExt(), "*.iSO");
    struct Name {
        const char* name;
        // Both entries take "game.iso", and the first one wins with 0; "game.cci" fits only the
        // second and gives 1.
        int entry;  // the first entry that takes it, or -1
    };
    // The names with -1 show that a pattern covers the whole name: "game.iso.txt" goes on after
    // the ending, "gameiso" lacks the dot and "game.cs" stops short of "cso". A further dot before
    // the ending, as in "Game.1.CCI", does no harm.
    constexpr std::array kNames{
        Name{"game.iso", 0}, Name{"game.ISO", 0},       Name{"Game.IsO", 0},
        Name{"game.cci", 1}, Name{"Game.1.CCI", 1},     Name{"game.Cso", 1},
        Name{"game.zso", 1}, Name{"game.isx", -1},      Name{"game.iso.txt", -1},
        Name{"gameiso", -1}, Name{"game.cci.part", -1}, Name{"game.cs", -1},
    };
    for (const Name& n : kNames) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(dialog.EntryFor(n.name), n.entry);
        EXPECT_EQ(dialog.Matches(n.name), n.entry >= 0);
    }
    // Asserted, because both entries are read by index below.
    ASSERT_EQ(dialog.NameFilters().size(), 2);
    // Only the description and the opening bracket are compared; which names match is the business
    // of the table above.
    EXPECT_TRUE(dialog.NameFilters()[0].startsWith("Xbox ISO (xISO) ("));
    EXPECT_TRUE(dialog.NameFilters()[1].startsWith("All Xbox images (xISO, CCI, CSO, ZSO) ("));
}

}  // namespace
}  // namespace pelta::testing
