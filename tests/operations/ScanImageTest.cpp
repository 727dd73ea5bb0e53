/*
 * Checks the figures, titles and progress bars that ScanImage produces while it walks an image.
 * Most cases build a small tree, turn it into an image in memory, scan it through a fresh session
 * and recording front end, and compare the labels with the returned result. Two cases differ: sums
 * beyond 4 GiB need an image on disk, and a damaged image calls ScanImage directly, because its
 * figures must survive an exception.
 */
#include "operations/ScanImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

using form::Bar;
using form::Control;
using form::Text;
using pack::TreeNode;
using testing::RecordingFrontend;

// The prefixes stand apart from the values because a running count is shown bare, such as "1", and
// gains its " files" suffix only with the final figures.
const std::string kTitle = "XBE title               :     ";
const std::string kFiles = "Number of files     :     ";
const std::string kFolders = "Number of folders :     ";
const std::string kSize = "Total xISO size     :     ";

// One kilobyte, so the sizes the scan shows come out whole.
std::string Xbe(const std::string& title) {
    return testing::Xbe(title, 1024);
}

struct Scanned {
    Session session;
    RecordingFrontend ui;
    ScanResult result;
};

// The session takes ownership of the source, which therefore stays open for as long as the Scanned
// object lives.
void Scan(Scanned& s, std::unique_ptr<image::BlockSource> source) {
    s.session.ImageFile = std::move(source);
    s.result = ScanImage(s.session, s.ui.view);
}

void Scan(Scanned& s, const TreeNode& tree) {
    Scan(s, std::make_unique<image::MemorySource>(pack::BuildImage(tree)));
}

TEST(ScanImage, OneEmptyFile) {
    Scanned s;
    Scan(s, TreeNode::Dir("", {TreeNode::File("EMPTY", "")}));
    EXPECT_EQ(s.ui.TextOf(Text::Label4), kTitle);
    EXPECT_EQ(s.ui.TextOf(Text::Label5), kFiles + "1 files");
    EXPECT_EQ(s.ui.TextOf(Text::Label6), kFolders + "0 folders");
    EXPECT_EQ(s.ui.TextOf(Text::Label7), kSize + "0 Kb");
    EXPECT_EQ(s.ui.TextOf(Text::Status0), "Done scanning...");
    // The box is enabled after any completed scan, even one that found no title, as here.
    EXPECT_TRUE(s.ui.enabled.at(Control::RenXBECheckBox));
    EXPECT_EQ(s.ui.bars[Bar::ProgressBar1].maximum, 0);
    EXPECT_EQ(s.ui.bars[Bar::ProgressBar3].maximum, 0);
    EXPECT_GE(s.ui.repaintAll, 1);
    EXPECT_GE(s.ui.repaints[Text::Label5], 1);
    EXPECT_EQ(s.result.Files, 1);
    EXPECT_EQ(s.result.Folders, 0);
}

// Each new title adds the whole list so far to the line: "Café", then "CaféBeta", giving
// "CaféCaféBeta". The result keeps each title once. Names match without regard to case, while
// other.xbe and the file with kNormalAttribute add to the count and size but give no title.
TEST(ScanImage, TitlesAccumulateAsAPlusAB) {
    TreeNode hidden = TreeNode::File("DEFAULT.XBE", Xbe("Hidden"));
    hidden.Attributes = image::kNormalAttribute;
    Scanned s;
    Scan(s, TreeNode::Dir("", {TreeNode::File("DEFAULT.XBE", Xbe("Caf\xe9")),
                               TreeNode::Dir("SUB", {TreeNode::File("default.xbe", Xbe("Beta")),
                                                     TreeNode::Dir("X", {std::move(hidden)})}),
                               TreeNode::File("other.xbe", Xbe("None"))}));
    // UTF-16 on the image, UTF-8 on the window and in the result.
    EXPECT_EQ(s.ui.TextOf(Text::Label4), kTitle + "Caf\u00e9" + "Caf\u00e9Beta");
    EXPECT_EQ(s.result.Titles, (std::vector<std::string>{"Caf\u00e9", "Beta"}));
    EXPECT_EQ(s.ui.TextOf(Text::Label5), kFiles + "4 files");
    EXPECT_EQ(s.ui.TextOf(Text::Label6), kFolders + "2 folders");
    EXPECT_EQ(s.result.TotalSize, 4 * 1024);
    EXPECT_EQ(s.session.TotalSize, 4 * 1024);
    EXPECT_EQ(s.ui.TextOf(Text::Label7), kSize + "4 Kb");
    // The maximum is in kilobytes, not files; both happen to be 4 here, but the single empty file
    // above gives 0.
    EXPECT_EQ(s.ui.bars[Bar::ProgressBar1].maximum, 4);
}

TEST(ScanImage, AttributeFileShowsItsCountWithoutSuffixUntilTheEnd) {
    // 1024 + 2048 bytes make the 3 Kb expected below.
    TreeNode hidden = TreeNode::File("DEFAULT.XBE", Xbe("Hidden") + std::string(2048, 'x'));
    hidden.Attributes = image::kNormalAttribute;
    Scanned s;
    Scan(s, TreeNode::Dir("", {std::move(hidden)}));
    EXPECT_TRUE(s.result.Titles.empty());
    EXPECT_EQ(s.ui.TextOf(Text::Label4), kTitle);
    EXPECT_EQ(s.ui.TextOf(Text::Label5), kFiles + "1 files");
    EXPECT_EQ(s.ui.TextOf(Text::Label7), kSize + "3 Kb");
    // Before the final figures the count went up without " files" and Label7 stayed bare.
    const auto& h = s.ui.history;
    EXPECT_NE(std::find(h.begin(), h.end(), kFiles + "1"), h.end());
    EXPECT_EQ(std::count(h.begin(), h.end(), kSize + "3 Kb"), 1);
}

TEST(ScanImage, SumsBeyond4GiB) {
    testing::TempDir dir;
    const auto hole = dir / "hole";
    const int fd = ::open(hole.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The extra 1536 bytes show that bytes are summed before dividing: 2 * 1536 = 3072 gives 3 Kb,
    // while rounding each file down first would give 2. The file is only a hole, so it needs no 3
    // GiB of data written.
    ASSERT_EQ(::ftruncate(fd, (int64_t{3} << 30) + 1536), 0);
    ::close(fd);
    TreeNode a = TreeNode::File("A", "");
    a.HostFile = hole;
    // Copied after HostFile is set, so both entries read the same host file.
    TreeNode b = a;
    b.Name = "B";
    pack::WriteImageFile(TreeNode::Dir("", {a, b}), dir / "big.iso");
    Scanned s;
    Scan(s, image::FileSource::Open(dir / "big.iso"));
    EXPECT_EQ(s.session.TotalSize, (int64_t{6} << 30) + 3072);
    EXPECT_EQ(s.ui.TextOf(Text::Label7), kSize + "6291459 Kb");
    EXPECT_EQ(s.ui.bars[Bar::ProgressBar3].maximum, 6291459);
}

TEST(ScanImage, DamagedImageShowsTheFiguresSoFarThenFails) {
    auto bytes = pack::BuildImage(
        TreeNode::Dir("", {TreeNode::File("ALPHA", "a"), TreeNode::File("BRAVO", "b"),
                           TreeNode::Dir("CHARLIE", {TreeNode::File("IN", "")})}));
    // Spoils only the entry of CHARLIE. ALPHA, BRAVO and the folder itself are counted before the
    // descent fails, so IN never is: 2 files, 1 folder.
    testing::PutLe32(bytes, testing::FindEntry(bytes, "CHARLIE") + 4, 0x00FFFFFF);
    Session session;
    RecordingFrontend ui;
    session.ImageFile = std::make_unique<image::MemorySource>(bytes);
    // Passed by reference, since a call that throws returns nothing.
    ScanResult figures;
    EXPECT_THROW(ScanImage(session, ui.view, figures), DamagedImage);
    EXPECT_EQ(figures.Files, 2);
    EXPECT_EQ(ui.TextOf(Text::Label5), kFiles + "2 files");
    EXPECT_EQ(ui.TextOf(Text::Label6), kFolders + "1 folders");
    EXPECT_NE(ui.TextOf(Text::Status0), "Done scanning...");
    EXPECT_FALSE(ui.enabled.count(Control::RenXBECheckBox));
}

// Repeating the list for every title would make the line grow with the square of their number: 300
// titles of 5 letters would need 5 * 45150 = 225750 characters. The line is capped, prefix
// included, but the result still holds all 300.
TEST(ScanImage, ManyTitlesKeepTheTitleLineBounded) {
    std::vector<TreeNode> folders;
    for (int i = 0; i < 300; ++i)
        folders.push_back(
            TreeNode::Dir("D" + std::to_string(i), {TreeNode::File("DEFAULT.XBE", Xbe("Title"))}));
    Scanned s;
    Scan(s, TreeNode::Dir("", std::move(folders)));
    EXPECT_EQ(s.result.Titles.size(), 300u);
    EXPECT_LE(s.ui.TextOf(Text::Label4).size(), 1024u);
    // 15 characters are three titles, the first one and then the repeated pair.
    EXPECT_EQ(s.ui.TextOf(Text::Label4).substr(0, kTitle.size() + 15), kTitle + "TitleTitleTitle");
}

}  // namespace
}  // namespace pelta::operations
