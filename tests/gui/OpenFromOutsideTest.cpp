// An image named on the command line or dropped onto the window loads with the same steps as
// Load: the same texts, states and layout afterwards. A drop is refused while an extraction runs.
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <string>
#include <vector>

#include "StartArguments.h"
#include "gui/WindowFixture.h"
#include "pack/ImageWriter.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;

// What a load leaves on the window: every text, the states it changes, and every place.
struct Snapshot {
    std::vector<QString> texts;
    std::vector<bool> enabled;
    std::vector<QRect> places;
    QString dialogName;
    // Members are compared in order and the lists element by element, so two snapshots are equal
    // only if the widgets were also collected in the same order.
    bool operator==(const Snapshot&) const = default;
};

// Apart from the labels, entries carry no name, only their position in the list. Comparing two
// snapshots therefore relies on both windows holding the same tree of widgets.
Snapshot Take(TForm1& form) {
    Snapshot s;
    for (const skin::Label* label : form.suiForm1->findChildren<skin::Label*>())
        s.texts.push_back(label->objectName() + "=" + label->text());
    s.texts.push_back(form.StatusBar1->PanelText(0));
    s.texts.push_back(form.StatusBar1->PanelText(1));
    for (const QWidget* w :
         {static_cast<QWidget*>(form.RadioGroup), static_cast<QWidget*>(form.ExtractButton),
          static_cast<QWidget*>(form.AbortButton), static_cast<QWidget*>(form.RenXBECheckBox)})
        s.enabled.push_back(w->isEnabled());
    s.places.push_back(form.geometry());
    // Children give their place relative to their parent, the form its place on the screen, so a
    // window that only moved differs too.
    for (const QWidget* w : form.findChildren<QWidget*>()) s.places.push_back(w->geometry());
    s.dialogName = form.OpenDialog1->FileName();
    return s;
}

// The events in Drop hold only a bare pointer to this data, so the caller has to keep the result
// alive until Drop returns.
std::unique_ptr<QMimeData> Urls(const QList<QUrl>& urls) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

QUrl FileUrl(const fs::path& file) {
    return QUrl::fromLocalFile(QString::fromStdString(file.string()));
}

// Drags `data` onto `target` and lets go; returns whether the window took the drag and the drop.
std::pair<bool, bool> Drop(QWidget* target, const QMimeData* data) {
    const QPoint at(5, 5);
    // The enter event has to come first: Qt delivers a drop to the widget that accepted the drag.
    // An enter event refused by a child is offered to its parents, which is how a drag over a
    // label can reach the window.
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // Runs work that was queued for the event loop, so the caller sees the window after it.
    QApplication::processEvents();
    return {enter.isAccepted(), drop.isAccepted()};
}

class OpenFromOutsideTest : public WindowTest {
protected:
    // Writes an image with a DEFAULT.XBE of 20000 bytes and `files` files of 70000 bytes, named
    // from f0.bin on. The default gives three entries: DEFAULT.XBE, f0.bin and f1.bin.
    fs::path Image(const std::string& name, int files = 2) {
        std::vector<pack::TreeNode> entries{
            pack::TreeNode::File("DEFAULT.XBE", std::string(20000, 'x'))};
        for (int i = 0; i < files; ++i)
            entries.push_back(
                pack::TreeNode::File("f" + std::to_string(i) + ".bin", std::string(70000, 'z')));
        const fs::path file = Files() / name;
        pack::WriteImageFile(pack::TreeNode::Dir("", entries), file);
        return file;
    }
    // Plays a new program start. The old window goes first, because SetUp would otherwise build
    // the new one while the old one still exists. The temporary folders stay, so an image written
    // earlier can still be loaded.
    void Fresh() {
        m_form.reset();
        SetUp();
        Form().show();
    }
};

TEST_F(OpenFromOutsideTest, ArgumentAndDropLoadExactlyAsTheLoadButton) {
    const fs::path file = Image("game.iso");
    Fresh();
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(file.string()));
    Form().LoadxISOButton->click();
    const Snapshot byButton = Take(Form());
    // Stops if the reference load failed; the other ways would otherwise be measured against a
    // failed load and might even match it.
    ASSERT_EQ(Form().StatusBar1->PanelText(0), "Done scanning...");

    struct Way {
        const char* name;
        std::function<void()> load;
    };
    const std::vector<Way> ways{
        {"command line",
         [&] {
             QString error;
             const fs::path image =
                 window::ImageArgument({"xisopelta", QString::fromStdString(file.string())}, error);
             // A failed ASSERT leaves only this lambda. The loop below still goes on, and its
             // check for a loaded image then fails as well.
             ASSERT_TRUE(error.isEmpty()) << error.toStdString();
             window::LoadAtStart(Form(), image);
             // Nothing happens before the event loop runs: the window comes up first.
             EXPECT_EQ(Form().Session().ImageFile, nullptr);
             QApplication::processEvents();
         }},
        {"drop onto the window",
         [&] {
             const auto data = Urls({FileUrl(file)});
             EXPECT_EQ(Drop(&Form(), data.get()), std::make_pair(true, true));
         }},
        {"drop onto a label",
         [&] {
             const auto data = Urls({FileUrl(file)});
             EXPECT_EQ(Drop(Form().Label7, data.get()), std::make_pair(true, true));
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Fresh();
        way.load();
        EXPECT_NE(Form().Session().ImageFile, nullptr);
        EXPECT_TRUE(Take(Form()) == byButton) << "the window differs from a load by the button";
    }
}

// All cases share one window, which works because a refused drop must leave it as it was. A case
// that changed the window would make the later ones fail too.
TEST_F(OpenFromOutsideTest, DropsOfAnythingButOneLocalFileAreRefused) {
    const fs::path file = Image("game.iso");
    const Snapshot before = Take(Form());
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QMimeData>()> make;
    };
    const std::vector<Case> cases{
        {"two files",
         [&] {
             // Both files are real images, so only their number can be the reason for the refusal.
             return Urls({FileUrl(file), FileUrl(Image("other.iso"))});
         }},
        {"a remote address", [] { return Urls({QUrl("ftp://192.168.0.2/game.iso")}); }},
        {"plain text",
         [&] {
             // The text is the path of an image that exists, so the refusal comes from the kind of
             // data and not from a missing file.
             auto data = std::make_unique<QMimeData>();
             data->setText(QString::fromStdString(file.string()));
             return data;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = c.make();
        EXPECT_EQ(Drop(&Form(), data.get()), std::make_pair(false, false));
        EXPECT_EQ(Form().Session().ImageFile, nullptr);
        EXPECT_TRUE(Take(Form()) == before);
    }
}

TEST_F(OpenFromOutsideTest, DropDuringAnExtractionIsRefusedAndTheRunGoesOn) {
    // Forty files of 70000 bytes and the XBE make 2,820,000 bytes of content, which gives the run
    // many copies between which the drop can arrive.
    const fs::path first = Image("first.iso", 40);
    const fs::path second = Image("second.iso");
    Form().show();
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(first.string()));
    Form().LoadxISOButton->click();
    Form().RadioGroup->Item(0)->click();
    const QString label1 = Form().Label1->text();

    // Both start at the failing values, so a timer that never fires cannot pass for a refused
    // drop.
    std::pair<bool, bool> taken{true, true};
    bool ran = false;
    // The drop arrives from the event loop that the extraction runs between its copies.
    QTimer::singleShot(0, &Form(), [&] {
        ran = Form().Session().ExtractRunning();
        const auto data = Urls({FileUrl(second)});
        taken = Drop(&Form(), data.get());
    });
    // The click returns only when the extraction has ended, so the timer has to fire inside it.
    // Otherwise `ran` is still false on the next line.
    Form().ExtractButton->click();
    ASSERT_TRUE(ran) << "the drop came after the run";
    EXPECT_EQ(taken, std::make_pair(false, false));
    EXPECT_EQ(Form().StatusBar1->PanelText(0), "Done!");
    EXPECT_EQ(Form().Label1->text(), label1);
    EXPECT_EQ(Form().OpenDialog1->FileName().toStdString(), first.string());
    // Numbering starts at 0, so this is the fortieth file of the first image. The second image has
    // no such file.
    EXPECT_TRUE(fs::exists(ProgramDir() / "temp" / "f39.bin"));
}

// The first argument is the program name and is passed over. Relative names are resolved against
// the current folder, "--" lets a name begin with a dash, and an error comes with an empty path.
TEST(StartArguments, ImageArgumentTable) {
    const QString cwd = QDir::currentPath();
    struct Case {
        QStringList args;
        QString image;  // expected, empty for none
        bool error;
    };
    const std::vector<Case> cases{
        {{"xisopelta"}, "", false},
        {{"xisopelta", "/games/a.iso"}, "/games/a.iso", false},
        {{"xisopelta", "a.iso"}, cwd + "/a.iso", false},
        {{"xisopelta", "--", "-odd.iso"}, cwd + "/-odd.iso", false},
        {{"xisopelta", "a.iso", "b.iso"}, "", true},
        {{"xisopelta", "--bogus"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QString error;
        const fs::path image = window::ImageArgument(c.args, error);
        EXPECT_EQ(QString::fromStdString(image.string()), c.image);
        // Only the presence of an error is compared, so its wording can change freely.
        EXPECT_EQ(!error.isEmpty(), c.error) << error.toStdString();
    }
}

}  // namespace
}  // namespace pelta::testing
