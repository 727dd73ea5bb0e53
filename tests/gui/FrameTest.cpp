/*
 * Drives the window's frame with made-up mouse events and button clicks, then reads back
 * positions, sizes and message boxes. The resize and move tests go through Drag, which sends a
 * press, one move and a release straight to a widget. Two tests act while an extraction is
 * running: they queue a zero-delay timer before clicking Extract, and the timer fires inside the
 * event loop that the extraction runs, before the click returns. The answer to a message box
 * therefore has to be set before that click, and results are checked after it.
 */
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>

#include "gui/WindowFixture.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"

namespace pelta::testing {
namespace {

using skin::MessageBox;

class FrameTest : public WindowTest {
protected:
    // A drag with the left button from one point of the window to another, in window coordinates.
    void Drag(QWidget* target, QPoint from, QPoint by) {
        // Both positions are worked out before the press, as the window may move or change size
        // during the drag. The global one stays true whatever the window does.
        const QPoint global = Form().mapToGlobal(from);
        const QPoint local = target->mapFrom(&Form(), from);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        // In Qt a move is caused by no button, so the first argument is NoButton, while the held
        // left button is given in the second. The release below is the reverse: Left is the cause
        // and nothing is held any more.
        QMouseEvent move(QEvent::MouseMove, local + by, global + by, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local + by, global + by, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }
};

TEST_F(FrameTest, EdgesResizeWithinLimitsAndControlsKeepTheirPlaces) {
    Form().show();
    const QRect extract = Form().ExtractButton->geometry();
    // Two pixels inside the right edge is near enough to take hold of it. The window starts 460
    // wide, so a pull of 100 to the left gives 360, and suiForm1 stays 2 narrower, at 358.
    Drag(Form().suiForm1, {Form().width() - 2, 200}, {-100, 0});
    EXPECT_EQ(Form().width(), 360);
    EXPECT_EQ(Form().ExtractButton->geometry(), extract);
    EXPECT_EQ(Form().suiForm1->width(), 358);
    // The status bar follows the bottom edge.
    Drag(Form().StatusBar1, {100, Form().height() - 2}, {0, -5000});
    // The pull of 5000 goes far past the smallest height, so the result is the limit itself and
    // not the distance dragged.
    EXPECT_EQ(Form().height(), 50);
    // QRect::bottom() is top + height - 1, so a bar flush with the lower edge ends one less than
    // the height of its parent.
    EXPECT_EQ(Form().StatusBar1->geometry().bottom(), Form().suiForm1->height() - 1);
    // The window is only 50 high by now, so the edge is taken at y = 20; the 200 used earlier
    // would lie outside it.
    Drag(Form().suiForm1, {Form().width() - 2, 20}, {-5000, 0});
    EXPECT_EQ(Form().width(), 125);
    const QSize workArea = Form().screen()->availableGeometry().size();
    // Taking hold near both edges at once resizes in both directions. The work area depends on the
    // screen the test runs on, so the upper limits are bounds and not fixed numbers.
    Drag(Form().suiForm1, {Form().width() - 2, Form().height() - 2}, {50000, 50000});
    EXPECT_LE(Form().width(), workArea.width());
    EXPECT_LE(Form().height(), workArea.height());
}

TEST_F(FrameTest, StatusPanelsFollowTheWindowWidth) {
    Form().show();
    skin::StatusBar* bar = Form().StatusBar1;
    // At the design width the panels are 300 and 150 pixels; elsewhere they keep those shares of
    // the bar, so the connection panel never runs off a narrowed window.
    for (int width : {360, 200, 125, 700, 460}) {
        SCOPED_TRACE(width);
        Form().resize(width, Form().height());
        // The shares below are computed from the width of the bar, so a bar that did not follow
        // the window stops the test here.
        ASSERT_EQ(bar->width(), width - 2);
        const int first = bar->PanelWidth(0);
        const int second = bar->PanelWidth(1);
        // The tolerance covers rounding to a whole pixel and no more. At a window width of 360 the
        // bar is 358 wide: 300 * 358 / 458 is about 234.5 and the second share about 117.2.
        EXPECT_NEAR(first, 300.0 * bar->width() / 458, 0.5);
        EXPECT_NEAR(second, 150.0 * bar->width() / 458, 0.5);
        EXPECT_LE(first + second, bar->width());
    }
    // 460 comes last in the list, so the bar is back at 458 and the shares are exact. This also
    // shows that no rounding from the narrower widths has piled up.
    EXPECT_EQ(bar->PanelWidth(0), 300);
    EXPECT_EQ(bar->PanelWidth(1), 150);
}

TEST_F(FrameTest, TheTitleBarMovesTheWindowAndItsButtonsWork) {
    Form().show();
    const QPoint start = Form().pos();
    Drag(Form().suiForm1, {60, 15}, {30, 20});
    EXPECT_EQ(Form().pos(), start + QPoint(30, 20));
    const QSize size = Form().size();
    // The custom button must neither hide nor resize the window; only the close button, clicked
    // last, hides it.
    Form().suiForm1->CustomButton()->click();
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(Form().size(), size);
    Form().suiForm1->CloseButton()->click();
    EXPECT_FALSE(Form().isVisible());
}

TEST_F(FrameTest, ClosingDuringAnExtractionEndsTheRunWithoutTheAbortBox) {
    std::vector<pack::TreeNode> files;
    // Forty files of 70000 bytes keep the extraction busy long enough for the queued close to
    // arrive before the last one is written.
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
    // The question appears while the Extract click is still being handled, so its answer has to be
    // waiting beforehand.
    MessageBox::SetNextAnswer(MessageBox::Answer::Ok);
    // The close arrives from the event loop that the extraction runs while its files are written.
    QTimer::singleShot(0, &Form(), [this] { Form().close(); });
    Form().ExtractButton->click();
    // The question must be the first box. Others may follow it, and the loop below rules out just
    // the abort box and the success box.
    ASSERT_GE(MessageBox::History().size(), 1u);
    EXPECT_TRUE(MessageBox::History()[0].withCancel);
    EXPECT_TRUE(MessageBox::History()[0].text.startsWith("An extraction is running."));
    for (const MessageBox::Shown& box : MessageBox::History()) {
        EXPECT_FALSE(box.text.startsWith("User aborted"));
        EXPECT_NE(box.text, "xISO image extracted.");
    }
    // The run stopped part-way, leaving no file cut short.
    size_t written = 0;
    // Iterating throws if temp does not exist, so the run must have got as far as creating it.
    for (const auto& entry : std::filesystem::directory_iterator(ProgramDir() / "temp")) {
        EXPECT_EQ(entry.file_size(), 70000u) << entry.path();
        ++written;
    }
    // Fewer than all forty files proves that the close ended the run, where a finished run would
    // also have passed the size check.
    EXPECT_LT(written, 40u);
    EXPECT_FALSE(Form().Session().ExtractRunning());
    QApplication::processEvents();
    EXPECT_FALSE(Form().isVisible());
}

TEST_F(FrameTest, LoadDuringAnExtractionIsRefusedBeforeTheDialogOpens) {
    std::vector<pack::TreeNode> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(
            pack::TreeNode::File("f" + std::to_string(i) + ".bin", std::string(70000, 'z')));
    const std::filesystem::path file = Files() / "game.iso";
    const std::filesystem::path other = Files() / "other.iso";
    pack::WriteImageFile(pack::TreeNode::Dir("", files), file);
    // The second image is a valid one with another name, so loading it would show in Label1.
    pack::WriteImageFile(pack::TreeNode::Dir("", {pack::TreeNode::File("x", "x")}), other);
    Form().show();
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(file.string()));
    Form().LoadxISOButton->click();
    Form().RadioGroup->Item(0)->click();
    const QString label1 = Form().Label1->text();
    MessageBox::ClearHistory();
    bool clickedDuringRun = false;
    // The click arrives from the event loop that the extraction runs while its files are written.
    QTimer::singleShot(0, &Form(), [&] {
        // Records that the click really fell inside the run. Had the timer fired at another
        // moment, the checks that follow would prove nothing.
        clickedDuringRun = Form().Session().ExtractRunning();
        // A dialog that ran would take this name and remember it, which is how the test can tell
        // whether it was opened.
        Form().OpenDialog1->SetNextFileName(QString::fromStdString(other.string()));
        Form().LoadxISOButton->click();
    });
    Form().ExtractButton->click();
    ASSERT_TRUE(clickedDuringRun);
    // The dialog never ran: its remembered name is the first image's, and nothing was loaded.
    EXPECT_EQ(Form().OpenDialog1->FileName(), QString::fromStdString(file.string()));
    EXPECT_EQ(Form().Label1->text(), label1);
    // The single box is the one for the finished run, so the refusal itself shows none and does
    // not disturb the extraction.
    ASSERT_EQ(MessageBox::History().size(), 1u);
    EXPECT_EQ(MessageBox::History()[0].text, "xISO image extracted.");
    for (const auto& f : files)
        EXPECT_EQ(std::filesystem::file_size(ProgramDir() / "temp" / f.Name), 70000u);
}

// The counterpart of closing during a run: with no extraction under way, close() is accepted at
// once and asks nothing.
TEST_F(FrameTest, ClosingWhileIdleNeedsNoQuestion) {
    Form().show();
    MessageBox::ClearHistory();
    EXPECT_TRUE(Form().close());
    EXPECT_TRUE(MessageBox::History().empty());
}

}  // namespace
}  // namespace pelta::testing
