/*
 * Loads images of many shapes through the Load button and checks the labels, the status panel and
 * which controls become usable. Each test writes a file, names it for the next run of the dialog
 * and clicks; the texts are read as soon as the click returns. Most images start from GoodImage,
 * which tests damage with Put, cut short, stretched or embed in a full disc. Tests that loop over
 * rows call SetUp again for each one, so no row inherits the loaded image or texts of the row
 * before. Where an extraction follows, the mode has to be chosen first, since that is what enables
 * Extract.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/WindowFixture.h"
#include "pack/ImageWriter.h"
#include "support/FullDisc.h"
#include "support/ImageBytes.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

// The identifier is 20 bytes long and is expected in two places, in the header at 65536 and again
// at 65536 + 2028.
constexpr std::string_view kId = "MICROSOFT*XBOX*MEDIA";
// The three start texts are what the labels hold before a load has reached them; the four after
// them are the outcomes of the identifier checks.
constexpr const char* kFileStart = "File           : ";
constexpr const char* kHeaderStart = "Header ID: ";
constexpr const char* kTailStart = "Tail ID      : ";
constexpr const char* kHeaderOk = "Header ID:     Identifier found - [OK!]";
constexpr const char* kHeaderBad = "Header ID:     Identifier not found! Possible corruption?";
constexpr const char* kTailOk = "Tail ID      :     Identifier found - [OK!]";
constexpr const char* kTailBad = "Tail ID      :     Identifier not found! Possible corruption?";

// Two files of different letters and lengths, so an extraction that mixed them up would show. The
// full-disc test repeats these sizes and letters when it compares the results.
std::vector<std::byte> GoodImage() {
    return pack::BuildImage(
        pack::TreeNode::Dir("", {pack::TreeNode::File("DEFAULT.XBE", std::string(20000, 'x')),
                                 pack::TreeNode::File("b.bin", std::string(30000, 'y'))}));
}

// Overwrites bytes in place and lengthens the image with zero bytes only if the text would not
// fit. In the row of 67529 bytes the identifier ends at 65556, so the length under test stays as
// it was.
void Put(std::vector<std::byte>& bytes, size_t at, std::string_view text) {
    if (bytes.size() < at + text.size()) bytes.resize(at + text.size());
    std::memcpy(bytes.data() + at, text.data(), text.size());
}

struct Case {
    const char* name;
    // A function and not a finished image, so each image is built only when its row runs.
    std::function<std::vector<std::byte>()> make;
    const char* label2;
    const char* label3;
    // Null leaves the status unchecked for that row.
    const char* status;  // status panel 0 afterwards
    bool modeEnabled;
    bool abortDisabled;  // the too-small rule disables Abort
};

class LoadTest : public WindowTest {
protected:
    void Load(const std::filesystem::path& file) {
        Form().OpenDialog1->SetNextFileName(QString::fromStdString(file.string()));
        Form().LoadxISOButton->click();
    }
    // Runs the dialog and dismisses it. What follows depends on whether the dialog remembers a
    // file from an earlier load.
    void Cancel() {
        Form().OpenDialog1->SetNextCancel();
        Form().LoadxISOButton->click();
    }
    QString Status() { return Form().StatusBar1->PanelText(0); }
};

TEST_F(LoadTest, EachOutcomeOfTheChecks) {
    // The first two rows lie on either side of the size limit: 67528 bytes are still refused as
    // too small, and one byte more gets as far as the identifier checks.
    const std::array<Case, 6> cases{
        Case{"exactly 67528 bytes", [] { return std::vector<std::byte>(67528); },
             "Header ID:     Error! Wrong filesize!", "Tail ID      :     Error! Wrong filesize!",
             "Error! Not an xISO?", false, true},
        Case{"67529 bytes with a good header",
             [] {
                 // The tail identifier would begin at 65536 + 2028 = 67564, past the end of these
                 // 67529 bytes, so the header is found and the tail is not.
                 std::vector<std::byte> b(67529);
                 Put(b, 65536, kId);
                 return b;
             },
             kHeaderOk, kTailBad, nullptr, true, false},
        Case{"lower-case header",
             [] {
                 // Differs from the good image only in case, which shows that the identifier is
                 // compared exactly.
                 std::vector<std::byte> b = GoodImage();
                 Put(b, 65536, "microsoft*xbox*media");
                 return b;
             },
             kHeaderBad, kTailStart, nullptr, false, false},
        Case{"damaged tail",
             [] {
                 std::vector<std::byte> b = GoodImage();
                 // Only the last letter differs, so the whole identifier has to be compared. A bad
                 // tail is reported but does not stop the scan or keep the mode group disabled.
                 Put(b, 65536 + 2028, "MICROSOFT*XBOX*MEDIX");
                 return b;
             },
             kHeaderOk, kTailBad, "Done scanning...", true, false},
        Case{"good image", GoodImage, kHeaderOk, kTailOk, "Done scanning...", true, false},
        Case{"cut short before the root table",
             [] {
                 std::vector<std::byte> b = GoodImage();
                 // 67540 keeps the whole header identifier, which ends at 65556, but cuts before
                 // the tail at 67564. The mode group is still enabled although the scan stops.
                 b.resize(67540);
                 return b;
             },
             kHeaderOk, kTailBad, "Scan stopped - damaged xISO!", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh window for each row
        const std::vector<std::byte> bytes = c.make();
        const std::filesystem::path file = Files() / (std::string(c.name) + ".iso");
        WriteBytes(file, bytes);
        // Enabled by hand, so that finding it disabled afterwards can only be the work of the
        // too-small rule.
        Form().AbortButton->setEnabled(true);
        skin::MessageBox::ClearHistory();
        Load(file);
        // The Kb are whole ones: 67528 / 1024 is 65.9 and shows as 65.
        EXPECT_EQ(Form().Label1->text().toStdString(),
                  "File           :     " + file.filename().string() + ", " +
                      std::to_string(bytes.size() / 1024) + " Kb");
        EXPECT_EQ(Form().Label2->text(), QString::fromLatin1(c.label2));
        EXPECT_EQ(Form().Label3->text(), QString::fromLatin1(c.label3));
        if (c.status) {
            EXPECT_EQ(Status(), QString::fromLatin1(c.status));
        }
        EXPECT_EQ(Form().RadioGroup->isEnabled(), c.modeEnabled);
        // A load chooses no mode, which is why Extract stays disabled even for a good image.
        EXPECT_EQ(Form().RadioGroup->ItemIndex(), -1);
        EXPECT_FALSE(Form().ExtractButton->isEnabled());
        EXPECT_EQ(Form().AbortButton->isEnabled(), !c.abortDisabled);
        if (c.modeEnabled) {
            // Choosing a mode is what enables Extract.
            Form().RadioGroup->Item(0)->click();
            EXPECT_TRUE(Form().ExtractButton->isEnabled());
        }
        // Even an image that failed the checks stays open in the session.
        EXPECT_NE(Form().Session().ImageFile, nullptr);
    }
}

TEST_F(LoadTest, ControlBytesFromOutsideAreShownEscaped) {
    // The file's name, a title and an entry name each carry an escape sequence.
    const std::filesystem::path file = Files() / "g\x1b[1m.iso";
    // AnyNames() makes the writer take names it would otherwise refuse, here one with an escape
    // byte and a slash.
    pack::WriteImageFile(
        pack::TreeNode::Dir(
            "", {pack::TreeNode::File("default.xbe", Xbe("T\x1b]0;x\x07")),
                 // In a folder, so the scan reads the title before the
                 // name stops it.
                 pack::TreeNode::Dir("sub", {pack::TreeNode::File("q\x1b[2J/z", "x")})}),
        file, AnyNames());
    Load(file);
    Form().RadioGroup->Item(0)->click();
    skin::MessageBox::ClearHistory();
    Form().ExtractButton->click();
    // The one box is the error about the entry's name, whose text is the third source checked
    // below.
    ASSERT_EQ(skin::MessageBox::History().size(), 1u);
    struct Case {
        const char* source;
        QString shown;
        const char* escaped;
    };
    const std::array<Case, 3> cases{
        Case{"file name in Label1", Form().Label1->text(), "g\\x1B[1m.iso"},
        Case{"title in Label4", Form().Label4->text(), "T\\x1B]0;x\\x07"},
        Case{"entry name in the error box", skin::MessageBox::History()[0].text, "\"q\\x1B[2J/z\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_TRUE(c.shown.contains(QString::fromLatin1(c.escaped))) << c.shown.toStdString();
        // Finding the escaped form is not enough: the raw byte must be gone as well, or a text
        // holding both would pass.
        EXPECT_FALSE(c.shown.contains(QChar(0x1b)));
    }
}

TEST_F(LoadTest, ASparseImageOver4GiBShowsItsTrueSizeInKb) {
    const std::filesystem::path file = Files() / "big.iso";
    WriteBytes(file, GoodImage());
    // 5 GiB is 5242880 Kb and the extra 4096 bytes add 4. A size cut to 32 bits would lose 4 GiB
    // and show 1048580 Kb instead.
    constexpr int64_t kSize = 5LL * 1024 * 1024 * 1024 + 4096;
    // Growing the file leaves a hole, so on file systems with sparse files the test needs little
    // disc space.
    std::filesystem::resize_file(file, kSize);
    Load(file);
    EXPECT_EQ(Form().Label1->text(), "File           :     big.iso, 5242884 Kb");
    EXPECT_EQ(Form().Label2->text(), kHeaderOk);
    EXPECT_TRUE(Form().RadioGroup->isEnabled());
    // Label1 never runs past the frame.
    EXPECT_LE(Form().Label1->width(), 401);
}

TEST_F(LoadTest, CancelBeforeAnyLoadChangesNothing) {
    // Read from the window and not spelled out, as the test is about the text staying the same,
    // whatever it is.
    const QString status = Status();
    Cancel();
    EXPECT_EQ(Form().Label1->text(), kFileStart);
    EXPECT_EQ(Form().Label2->text(), kHeaderStart);
    EXPECT_EQ(Status(), status);
    EXPECT_EQ(Form().Session().ImageFile, nullptr);
}

TEST_F(LoadTest, CancelAfterALoadLoadsTheSameImageAgain) {
    const std::filesystem::path file = Files() / "game.iso";
    WriteBytes(file, GoodImage());
    Load(file);
    // Both texts are spoilt first, since a cancel that did nothing would otherwise leave the right
    // ones standing.
    Form().SetText(form::Text::Status0, "something else");
    Form().SetText(form::Text::Label2, "changed");
    Cancel();
    EXPECT_EQ(Form().Label2->text(), kHeaderOk);
    EXPECT_EQ(Status(), "Done scanning...");
    EXPECT_EQ(Form().OpenDialog1->FileName(), QString::fromStdString(file.string()));
}

TEST_F(LoadTest, ASecondLoadClosesTheFirstAndResetsTheUploadBar) {
    const std::filesystem::path first = Files() / "first.iso";
    const std::filesystem::path second = Files() / "second.iso";
    WriteBytes(first, GoodImage());
    // 100 bytes are far too few for an image. The first one must be let go even though its
    // successor fails the size check.
    WriteBytes(second, std::vector<std::byte>(100));
    Load(first);
    // The bar needs a range beyond 10 for the position set next to be held.
    ASSERT_GT(Form().ProgressBar3->Maximum(), 10);
    Form().View().SetBarPosition(form::Bar::ProgressBar3, 10);
    ASSERT_EQ(Form().ProgressBar3->Position(), 10);

    // While the first image is loaded nobody else may lock it.
    const int probe = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // A flock belongs to the open file and not to the process, so this second open conflicts with
    // the window's own lock even within one process. LOCK_NB makes the call fail at once and not
    // wait.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    Load(second);
    EXPECT_EQ(Form().ProgressBar3->Position(), 0);
    // The same descriptor now gets the exclusive lock, which is possible only once the window has
    // let go of the first image.
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the first image is still held";
    ::close(probe);
    EXPECT_EQ(Form().Label2->text(), "Header ID:     Error! Wrong filesize!");
}

TEST_F(LoadTest, FullDiscImagesLoadAndExtractAsTrimmedOnes) {
    const std::vector<std::byte> game = GoodImage();
    for (const DiscLayoutCase& c : kDiscLayouts) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The layouts extract to the same names with the same contents, so files left by one row
        // would hide a failed extraction in the next.
        std::filesystem::remove_all(ProgramDir() / "temp");
        const std::filesystem::path file = Files() / (std::string(c.name) + ".iso");
        // The same small image is placed at the offset of each layout, so labels and extracted
        // files must match those of the image on its own.
        WriteFullDisc(file, game, c.offset);
        Load(file);
        // The size shown is that of the whole disc file, not of the game image inside it.
        EXPECT_EQ(Form().Label1->text().toStdString(),
                  "File           :     " + file.filename().string() + ", " +
                      std::to_string(std::filesystem::file_size(file) / 1024) + " Kb");
        EXPECT_EQ(Form().Label2->text(), kHeaderOk);
        EXPECT_EQ(Form().Label3->text(), kTailOk);
        EXPECT_EQ(Form().Label5->text(), "Number of files     :     2 files");
        EXPECT_EQ(Status(), "Done scanning...");

        Form().RadioGroup->Item(0)->click();
        skin::MessageBox::ClearHistory();
        Form().ExtractButton->click();
        ASSERT_EQ(skin::MessageBox::History().size(), 1u);
        EXPECT_EQ(skin::MessageBox::History()[0].text, "xISO image extracted.");
        EXPECT_EQ(ReadAll(ProgramDir() / "temp" / "b.bin"), std::string(30000, 'y'));
        EXPECT_EQ(ReadAll(ProgramDir() / "temp" / "DEFAULT.XBE"), std::string(20000, 'x'));
    }
}

TEST_F(LoadTest, APeltaRunRefusesWhatTheConsoleCannotHoldBeforeConnecting) {
    const std::filesystem::path file = Files() / "names.iso";
    // Only "a:b" breaks the console's rules, hence "1 problem" in the text; "c" is acceptable and
    // serves to show that the run as a whole is refused.
    WriteBytes(file, pack::BuildImage(pack::TreeNode::Dir(
                         "", {pack::TreeNode::File("a:b", "x"), pack::TreeNode::File("c", "y")})));
    Load(file);
    ASSERT_EQ(Status(), "Done scanning...");
    // Item 1 is the Pelta mode. The load and its scan accepted the colon without complaint; the
    // name is refused only when this run starts.
    Form().RadioGroup->Item(1)->click();
    skin::MessageBox::ClearHistory();
    Form().ExtractButton->click();
    ASSERT_EQ(skin::MessageBox::History().size(), 1u);
    EXPECT_EQ(skin::MessageBox::History()[0].kind, skin::MessageBox::Kind::Error);
    EXPECT_EQ(skin::MessageBox::History()[0].text,
              "The console's file system cannot hold this image (1 problem); nothing was sent:\n"
              "  a:b: name holds \":\", which the console does not allow.");
    // No connection was tried, and nothing was unpacked.
    EXPECT_EQ(Status(), "Done scanning...");
    EXPECT_FALSE(std::filesystem::exists(ProgramDir() / "temp" / "c"));
}

}  // namespace
}  // namespace pelta::testing
