/*
 * Checks what opening an image does to the session and to the window, by running LoadImage on
 * small files made for each case. A fixture writes the bytes to a temporary folder, loads them
 * through one session and one recording front end, and the tests then read back the labels,
 * controls and bars that were set. The checks run in order, size, header identifier, tail
 * identifier, and only the first two can stop the scan. Other cases cover what carries over
 * between loads: the open file, its path, the upload bar and a running extraction.
 */
#include "operations/LoadImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/FileSource.h"
#include "operations/ExtractImage.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"

namespace pelta::operations {
namespace {

using form::Bar;
using form::Control;
using form::Text;
using pack::TreeNode;

// Labels are compared whole, so the runs of spaces in these texts matter as much as the words.
const std::string kWrongSize2 = "Header ID:     Error! Wrong filesize!";
const std::string kWrongSize3 = "Tail ID      :     Error! Wrong filesize!";
const std::string kHeaderFound = "Header ID:     Identifier found - [OK!]";
const std::string kHeaderMissing = "Header ID:     Identifier not found! Possible corruption?";
const std::string kTailFound = "Tail ID      :     Identifier found - [OK!]";
const std::string kTailMissing = "Tail ID      :     Identifier not found! Possible corruption?";

class LoadImageTest : public ::testing::Test {
protected:
    std::filesystem::path Fixture(const std::string& name, std::vector<std::byte> bytes) {
        const auto path = m_dir / name;
        testing::WriteBytes(path, bytes);
        return path;
    }
    // The size must be at least 65556, because 20 bytes go to offset 65536. Both identifiers
    // passed in are exactly 20 characters long, so the terminator is not copied.
    static std::vector<std::byte> WithHeader(size_t size, const char* header) {
        std::vector<std::byte> bytes(size, std::byte{0});
        std::memcpy(bytes.data() + 65536, header, 20);
        return bytes;
    }
    std::optional<LoadResult> Load(const std::filesystem::path& path) {
        return LoadImage(m_session, m_ui.view, path);
    }

    // Members are destroyed in reverse order, so the session lets go of its image file before the
    // folder object goes.
    testing::TempDir m_dir;
    Session m_session;
    testing::RecordingFrontend m_ui;
};

TEST_F(LoadImageTest, ExactlyTheMinimumIsTooSmall) {
    // Switched on beforehand, so that the false expected below can only come from the load.
    m_ui.enabled[Control::AbortButton] = true;
    const auto result = Load(Fixture("small.iso", std::vector<std::byte>(67528)));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->Scan);
    // 67528 / 1024 is about 65.9; the label drops the fraction.
    EXPECT_EQ(m_ui.TextOf(Text::Label1), "File           :     small.iso, 65 Kb");
    EXPECT_EQ(m_ui.TextOf(Text::Label2), kWrongSize2);
    EXPECT_EQ(m_ui.TextOf(Text::Label3), kWrongSize3);
    EXPECT_EQ(m_ui.TextOf(Text::Status0), "Error! Not an xISO?");
    EXPECT_FALSE(m_ui.enabled.at(Control::AbortButton));
    EXPECT_FALSE(m_ui.enabled.at(Control::ExtractButton));
    // A count of zero means the load never set this control, while at() would throw for one that
    // was never set.
    EXPECT_FALSE(m_ui.enabled.count(Control::RadioGroup));
    EXPECT_TRUE(m_session.ImageFile);  // kept open after a failed check
    EXPECT_EQ(m_ui.repaints[Text::Label1], 1);
}

// The tail identifier belongs at 65536 + 2028 = 67564, past the end of a 67529-byte file, so it is
// reported as missing and the scan still goes ahead.
TEST_F(LoadImageTest, OneByteMoreWithAGoodHeaderScansButMissesTheTail) {
    const auto result = Load(Fixture("edge.iso", WithHeader(67529, "MICROSOFT*XBOX*MEDIA")));
    ASSERT_TRUE(result && result->Scan);
    EXPECT_EQ(m_ui.TextOf(Text::Label2), kHeaderFound);
    EXPECT_EQ(m_ui.TextOf(Text::Label3), kTailMissing);
    EXPECT_TRUE(m_ui.enabled.at(Control::RadioGroup));
    EXPECT_EQ(m_ui.modeCleared, 1);
    EXPECT_EQ(m_ui.TextOf(Text::Status0), "Done scanning...");
    EXPECT_NE(std::find(m_ui.history.begin(), m_ui.history.end(), "Please wait - Scanning xISO..."),
              m_ui.history.end());
}

// The identifier is compared with case. Label3 and Label5 are filled first to show that a failed
// header leaves the later lines as they were.
TEST_F(LoadImageTest, LowerCaseHeaderStopsAfterTheHeaderLine) {
    m_ui.texts[Text::Label3] = "previous";
    m_ui.texts[Text::Label5] = "previous figures";
    const auto result = Load(Fixture("lower.iso", WithHeader(70000, "microsoft*xbox*media")));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->Scan);
    EXPECT_EQ(m_ui.TextOf(Text::Label2), kHeaderMissing);
    EXPECT_EQ(m_ui.TextOf(Text::Label3), "previous");
    EXPECT_EQ(m_ui.TextOf(Text::Label5), "previous figures");
    EXPECT_FALSE(m_ui.enabled.count(Control::RadioGroup));
    EXPECT_TRUE(m_session.ImageFile);
}

TEST_F(LoadImageTest, DamagedTailStillEnablesTheModeChoiceAndScans) {
    auto bytes =
        pack::BuildImage(TreeNode::Dir("", {TreeNode::File("A.TXT", std::string(3000, 'a'))}));
    bytes[65536 + 2028] = std::byte{'m'};
    const auto result = Load(Fixture("tail.iso", bytes));
    ASSERT_TRUE(result && result->Scan);
    EXPECT_EQ(m_ui.TextOf(Text::Label3), kTailMissing);
    EXPECT_TRUE(m_ui.enabled.at(Control::RadioGroup));
    EXPECT_EQ(result->Scan->Files, 1);
}

TEST_F(LoadImageTest, SecondLoadClosesTheFirstAndResetsTheUploadBar) {
    const auto first =
        Fixture("first.iso", pack::BuildImage(TreeNode::Dir("", {TreeNode::File("A", "a")})));
    const auto second = Fixture(
        "second.iso",
        pack::BuildImage(TreeNode::Dir("", {TreeNode::File("B", std::string(10240, 'b'))})));
    Load(first);
    // Stands in for the bar of an earlier run, so that the reset has something to undo.
    m_ui.view.SetBarMaximum(Bar::ProgressBar3, 100);
    m_ui.view.SetBarPosition(Bar::ProgressBar3, 5);
    ASSERT_TRUE(Load(second));
    EXPECT_EQ(m_ui.TextOf(Text::Label1), "File           :     second.iso, 78 Kb");
    EXPECT_EQ(m_session.ImagePath, second);
    EXPECT_EQ(m_ui.bars[Bar::ProgressBar3].position, 0);
    // The maximum counts file data, 10240 / 1024 = 10, not the 78 Kb of the whole image.
    EXPECT_EQ(m_ui.bars[Bar::ProgressBar3].maximum, 10);
    EXPECT_NO_THROW(image::FileSource::Open(first));  // its lock was released
    EXPECT_THROW(image::FileSource::Open(second), Error);
}

TEST_F(LoadImageTest, ShowsTheTrueSizeOfAnImageOver4GiB) {
    const auto path = Fixture("large.iso", pack::BuildImage(TreeNode::Dir("")));
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Growing the file leaves both identifiers at their fixed offsets near the start. 5 GiB is
    // 5242880 Kb; a size cut to 32 bits would show 1048576.
    ASSERT_EQ(::ftruncate(fd, int64_t{5} << 30), 0);
    ::close(fd);
    ASSERT_TRUE(Load(path));
    EXPECT_EQ(m_ui.TextOf(Text::Label1), "File           :     large.iso, 5242880 Kb");
    EXPECT_EQ(m_ui.TextOf(Text::Label2), kHeaderFound);
    EXPECT_EQ(m_ui.TextOf(Text::Label3), kTailFound);
}

TEST_F(LoadImageTest, EmptyNameChangesNothing) {
    EXPECT_FALSE(Load({}));
    EXPECT_TRUE(m_ui.texts.empty());
    EXPECT_TRUE(m_ui.enabled.empty());
    EXPECT_TRUE(m_ui.bars.empty());
}

TEST_F(LoadImageTest, UnopenableFileFailsWithItsNameAndReason) {
    // A good image comes first, so the checks at the end prove that a failed load also closes the
    // previous file and disables extraction.
    Load(Fixture("ok.iso", pack::BuildImage(TreeNode::Dir(""))));
    const auto missing = m_dir / "missing.iso";
    try {
        Load(missing);
        FAIL() << "loaded a missing file";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file " + missing.string() + ": No such file or directory");
    }
    EXPECT_FALSE(m_session.ImageFile);
    EXPECT_FALSE(m_ui.enabled.at(Control::ExtractButton));
}

}  // namespace
}  // namespace pelta::operations

namespace pelta::operations {
namespace {

// Load stays clickable while an extraction runs; it must not pull the image from under its walk.
TEST_F(LoadImageTest, RefusedWhileAnExtractionRuns) {
    const auto first = Fixture("first.iso", pack::BuildImage(TreeNode::Dir("")));
    Load(first);
    const image::BlockSource* open = m_session.ImageFile.get();
    ExtractRun running(m_session, m_ui.view, RunOptions{}, nullptr);
    m_session.Running = &running;
    // The second file is a valid image, so the refusal can only come from Running being set.
    EXPECT_FALSE(Load(Fixture("second.iso", pack::BuildImage(TreeNode::Dir("")))));
    EXPECT_EQ(m_session.ImageFile.get(), open);
    EXPECT_EQ(m_session.ImagePath, first);
    m_session.Running = nullptr;
}

}  // namespace
}  // namespace pelta::operations
