/*
 * Takes one window through its start, loaded and rejected states and saves a picture of each below
 * the build folder. The window is not rebuilt in between, so each picture also shows what the
 * earlier steps left. The pictures are not compared with a reference: the checks cover only that a
 * picture exists, has the size of the window and could be written.
 */
#include <QDir>
#include <QPixmap>

#include <filesystem>

#include "gui/WindowFixture.h"
#include "pack/ImageWriter.h"
#include "support/ContainerBytes.h"
#include "support/ImageBytes.h"

namespace pelta::testing {
namespace {

class ScreenshotTest : public WindowTest {
protected:
    void Save(const char* name) {
        const QString folder = QStringLiteral(XP_BINARY_DIR "/screenshots");
        QDir().mkpath(folder);
        QApplication::processEvents();
        const QPixmap picture = Form().grab();
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.size(), Form().size());
        EXPECT_TRUE(picture.save(folder + "/" + name));
    }
};

TEST_F(ScreenshotTest, WritesTheWindowInItsStates) {
    Form().show();
    Save("start.png");

    const std::filesystem::path good = Files() / "Star Racer 2.iso";
    std::string xbe(70000, '\0');
    // The title field: found through the low byte of the certificate address at 280.
    xbe[280] = 24;
    const std::string title = "Star Racer 2";
    // Each letter takes two bytes, the second staying zero from the fill above: "S" goes to 292,
    // "t" to 294 and the final "2" to 314.
    for (size_t i = 0; i < title.size(); ++i) xbe[292 + 2 * i] = title[i];
    pack::TreeNode root = pack::TreeNode::Dir(
        "", {pack::TreeNode::File("DEFAULT.XBE", xbe),
             pack::TreeNode::Dir("media",
                                 {pack::TreeNode::File("intro.bik", std::string(300000, 'v'))})});
    pack::WriteImageFile(root, good);
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(good.string()));
    Form().LoadxISOButton->click();
    Form().RadioGroup->Item(0)->click();
    Form().RenXBECheckBox->click();
    Save("loaded.png");

    // The same game stored as a CCI: its container on the label below Load.
    const std::vector<std::byte> plain = pack::BuildImage(root);
    MemorySlices cci;
    WriteCci(static_cast<int64_t>(plain.size()), FromBytes(plain), cci.Sink());
    const std::filesystem::path packed = Files() / "Star Racer 2.cci";
    // Uses the first slice alone; at() throws if the writer made none.
    WriteBytes(packed, cci.Slices.at(0));
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(packed.string()));
    Form().LoadxISOButton->click();
    Save("loaded-cci.png");

    const std::filesystem::path small = Files() / "notes.iso";
    // The name fits the file filter, but the content is just 1000 zero bytes.
    WriteBytes(small, std::vector<std::byte>(1000));
    Form().OpenDialog1->SetNextFileName(QString::fromStdString(small.string()));
    Form().LoadxISOButton->click();
    Save("rejected.png");
}

}  // namespace
}  // namespace pelta::testing
