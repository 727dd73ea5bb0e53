// A compressed image loads like an xISO, by Load or a drop, and extracts; the window says what
// it is stored as on a label of its own, leaving the designed texts as they are.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/WindowFixture.h"
#include "pack/ImageWriter.h"
#include "support/ContainerBytes.h"
#include "support/ImageBytes.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;

// Stores one image in three forms, plain, CCI and CSO, so that each test can compare what the
// window shows for a container with what it shows for the same bytes uncompressed.
class CompressedImageTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Runs of one letter and a pattern of lower-case letters both compress well, which the
        // bound of 80 % in the first test depends on. The extraction test rebuilds the same
        // contents from the same arguments, so the two places must change together.
        m_plain = pack::BuildImage(pack::TreeNode::Dir(
            "", {pack::TreeNode::File("DEFAULT.XBE", std::string(20000, 'x')),
                 pack::TreeNode::File("b.bin", Pattern(300000, 5, Alphabet::LowerCase))}));
        WriteBytes(Iso(), m_plain);
        MemorySlices cci;
        // The writer hands its output to a sink that collects slices in memory. Slice 0 is written
        // out as the complete container, in keeping with the "in 1 file" that the hint reports;
        // at(0) throws if the writer produced no slice.
        WriteCci(static_cast<int64_t>(m_plain.size()), FromBytes(m_plain), cci.Sink());
        WriteBytes(Files() / "Game.cci", cci.Slices.at(0));
        MemorySlices cso;
        WriteCso(static_cast<int64_t>(m_plain.size()), FromBytes(m_plain), cso.Sink());
        // Any case of the extension, as with .iso.
        WriteBytes(Files() / "Game.CSO", cso.Slices.at(0));
    }

    fs::path Iso() const { return Files() / "game.iso"; }
    void Load(const fs::path& file) {
        Form().OpenDialog1->SetNextFileName(QString::fromStdString(file.string()));
        Form().LoadxISOButton->click();
    }
    // The size is that of the unpacked image, even when the file named is a smaller container. The
    // integer division drops a part-filled Kb.
    std::string Label1For(const fs::path& file) const {
        return "File           :     " + file.filename().string() + ", " +
               std::to_string(m_plain.size() / 1024) + " Kb";
    }
    // Stored size as a share of the unpacked size, rounded to the nearest whole: 150000 bytes
    // stored for an image of 400000 is 37.5, which lround takes to 38.
    int64_t Percent(const fs::path& file) const {
        return std::lround(static_cast<double>(fs::file_size(file)) * 100.0 /
                           static_cast<double>(m_plain.size()));
    }

    // The unpacked image, kept after SetUp as the reference for the sizes and ratios expected.
    std::vector<std::byte> m_plain;
};

TEST_F(CompressedImageTest, LoadShowsTheContainerBesideTheSizeAndAPlainImageClearsIt) {
    Load(Iso());
    // The text the plain image gives becomes the expected one for both containers, so no file
    // count has to be spelled out here.
    const QString files = Form().Label5->text();
    EXPECT_EQ(Form().ContainerLabel->text(), "");
    struct Case {
        const char* file;
        const char* format;
    };
    for (const Case c : {Case{"Game.cci", "CCI"}, Case{"Game.CSO", "CSO"}}) {
        SCOPED_TRACE(c.file);
        const fs::path file = Files() / c.file;
        Load(file);
        // The designed texts: the name and the image's size, then the checks and the scan.
        EXPECT_EQ(Form().Label1->text().toStdString(), Label1For(file));
        EXPECT_EQ(Form().Label2->text(), "Header ID:     Identifier found - [OK!]");
        EXPECT_EQ(Form().Label5->text(), files);
        EXPECT_EQ(Form().StatusBar1->PanelText(0), "Done scanning...");
        EXPECT_EQ(Form().ContainerLabel->text().toStdString(),
                  std::string(c.format) + ", ratio " + std::to_string(Percent(file)) + " %");
        // Without this bound the ratio check would also pass for a container that stored its data
        // uncompressed.
        EXPECT_LT(Percent(file), 80);
        EXPECT_EQ(TForm1::HintOf(Form().ContainerLabel).toStdString(),
                  std::string("Compressed image: ") + c.format + " in 1 file\r" + c.file + "\r" +
                      std::to_string(fs::file_size(file) / 1024) + " Kb stored for an image of " +
                      std::to_string(m_plain.size() / 1024) + " Kb (" +
                      std::to_string(Percent(file)) + " %)");
        // Cut before the tail check's column.
        EXPECT_LE(Form().ContainerLabel->geometry().right(), Form().Label3->x());

        // Going back to the plain image in each round proves the clearing after both formats, and
        // lets the CSO round start with an empty label.
        Load(Iso());
        EXPECT_EQ(Form().ContainerLabel->text(), "");
        EXPECT_EQ(TForm1::HintOf(Form().ContainerLabel), "");
    }
}

TEST_F(CompressedImageTest, ADroppedCompressedImageLoadsAndExtracts) {
    Form().show();
    const fs::path file = Files() / "Game.cci";
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    // sendEvent delivers at once, so the window has answered the drag by the time isAccepted is
    // read.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Form(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Form(), &drop);
    // Events that the drop left in the queue are run before the texts are read.
    QApplication::processEvents();
    EXPECT_EQ(Form().Label1->text().toStdString(), Label1For(file));
    EXPECT_EQ(Form().ContainerLabel->text().left(11), "CCI, ratio ");
    EXPECT_EQ(Form().StatusBar1->PanelText(0), "Done scanning...");
    // The dialog remembers the dropped file as though it had been picked there.
    EXPECT_EQ(Form().OpenDialog1->FileName().toStdString(), file.string());

    Form().RadioGroup->Item(0)->click();
    // Boxes shown up to now are forgotten, so the single one counted below belongs to the
    // extraction.
    skin::MessageBox::ClearHistory();
    Form().ExtractButton->click();
    ASSERT_EQ(skin::MessageBox::History().size(), 1u);
    EXPECT_EQ(skin::MessageBox::History()[0].text, "xISO image extracted.");
    EXPECT_EQ(ReadAll(ProgramDir() / "temp" / "b.bin"), Pattern(300000, 5, Alphabet::LowerCase));
    EXPECT_EQ(ReadAll(ProgramDir() / "temp" / "DEFAULT.XBE"), std::string(20000, 'x'));
}

}  // namespace
}  // namespace pelta::testing
