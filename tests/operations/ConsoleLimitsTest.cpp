// The console's FATX limits as the scan finds them, and the Pelta run's refusal.
#include "operations/ConsoleLimits.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Cp1252.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::operations {
namespace {

using pack::TreeNode;

// Says where the game would go, and notes whether anything was opened.
class FolderOnlyConsole : public transfer::ConsoleSteps {
public:
    // Connected follows the flag that Open sets, and Close leaves that flag alone, so after a run
    // `opened` still tells whether a connection was tried at all.
    bool Connected() const override { return opened; }
    void Open(const transfer::ConsoleSettings&, std::function<bool()>) override { opened = true; }
    void EnterFolder(std::string_view) override {}
    void SendFile(const std::filesystem::path&, std::string_view) override {}
    void SendBytes(std::unique_ptr<transfer::ByteSource>, std::string_view) override {}
    void LeaveFolder() override {}
    void WrapUp(int64_t) override {}
    void Close() override {}
    const transfer::UploadProgress& Progress() const override { return progress; }

    transfer::UploadProgress progress;
    std::string folder = "/E/Games/G";  // 10 characters: 229 are left below it
    bool opened = false;
};

// Session, window and console are new for every TEST_F, so findings never pass from one test to
// the next. Within one test they stay in the session, which is what the tests with several scans
// or runs rely on.
class ConsoleLimitsTest : public ::testing::Test {
protected:
    // Builds the image in memory and scans it as if the game went to the console's folder. Start
    // has to come before ScanImage: the length of a path on the console depends on the game
    // folder, so the limits must know it before the walk hands them entries. On a damaged image
    // ScanImage throws, and the session keeps both the image and what the scan learned.
    void Scan(const TreeNode& root) {
        session.ImageFile =
            std::make_unique<image::MemorySource>(pack::BuildImage(root, testing::AnyNames()));
        // Where the game would go when the image is scanned.
        session.ConsoleLimits.Start(console.folder);
        ScanImage(session, ui.view);
    }

    // Joins path and problem into one line, so a test compares place, wording and order in one go.
    // The path is the shown form: byte 0x7F reads as "\x7F", byte 0xE9 as "é", and the root as
    // "(game folder)".
    std::vector<std::string> Found() const {
        std::vector<std::string> lines;
        for (const ConsoleProblem& p : session.ConsoleLimits.Problems())
            lines.push_back(ShownPath(p) + ": " + p.Problem);
        return lines;
    }

    // Folders of 40-character names nested `levels` deep, holding one file of `fileName`.
    static TreeNode Nested(int levels, const std::string& fileName) {
        // Built from the inside out: the file is wrapped first by the folder ending in 5, last by
        // the one ending in 1. With 5 levels the folders take 5 * 40 characters and 5 separators,
        // so the file name starts after 205 characters, and a name of 24 gives a path of 229.
        TreeNode node = TreeNode::File(fileName, "x");
        for (int i = levels; i > 0; --i)
            node = TreeNode::Dir(std::string(39, 'd') + std::to_string(i), {node});
        return TreeNode::Dir("", {node});
    }

    // The running number keeps the names distinct, so `count` files really are `count` entries,
    // and empty contents keep an image with thousands of them small.
    static std::vector<TreeNode> Files(int count) {
        std::vector<TreeNode> files;
        for (int i = 0; i < count; ++i)
            files.push_back(TreeNode::File("f" + std::to_string(i), ""));
        return files;
    }

    Session session;
    testing::RecordingFrontend ui;
    FolderOnlyConsole console;
};

TEST_F(ConsoleLimitsTest, EachLimitAndItsEdge) {
    // The 39 letters that Nested puts before the level number, so `deep + "1"` is the outermost
    // folder's full name of 40 characters.
    const std::string deep = std::string(39, 'd');
    struct Case {
        const char* name;
        TreeNode root;
        std::vector<std::string> problems;
    };
    // The limits come in pairs, the last value that passes and the first that fails. Problems are
    // expected in name order, not in the order given here: "caf\xE9" is the fifth entry of its
    // folder but the third problem. A folder's bad name is reported before those inside it ("k|l",
    // then "k|l/m\x01n"), while the entry count of an inner folder comes before that of the folder
    // around it.
    const std::vector<Case> cases = {
        {"42 characters and every punctuation allowed",
         TreeNode::Dir("", {TreeNode::File(std::string(42, 'n'), ""),
                            TreeNode::File("!#$%&'()-.@[]^_`{}~ aZ09", "")}),
         {}},
        {"43 characters",
         TreeNode::Dir("", {TreeNode::File(std::string(43, 'n'), "")}),
         {std::string(43, 'n') + ": name is 43 characters long (at most 42)"}},
        {"characters FATX refuses",
         TreeNode::Dir("", {TreeNode::File("a*b", ""), TreeNode::File("c+d", ""),
                            TreeNode::File("e:f", ""),
                            TreeNode::File("i\x7Fj", ""), TreeNode::File("caf\xE9", ""),
                            TreeNode::Dir("k|l", {TreeNode::File("m\x01n", "")})}),
         {"a*b: name holds \"*\", which the console does not allow",
          "c+d: name holds \"+\", which the console does not allow",
          "caf\u00e9: name holds byte 0xE9, which the console does not allow",
          "e:f: name holds \":\", which the console does not allow",
          "i\\x7Fj: name holds byte 0x7F, which the console does not allow",
          "k|l: name holds \"|\", which the console does not allow",
          "k|l/m\\x01n: name holds byte 0x01, which the console does not allow"}},
        // 10 characters of game folder, a separator, then 229: 240 on the console.
        {"path of 240 characters", Nested(5, std::string(24, 'f')), {}},
        {"path of 241 characters",
         Nested(5, std::string(25, 'f')),
         {deep + "1/" + deep + "2/" + deep + "3/" + deep + "4/" + deep + "5/" +
          std::string(25, 'f') + ": path on the console is 241 characters long (at most 240)"}},
        {"4096 entries in one folder", TreeNode::Dir("", {TreeNode::Dir("full", Files(4096))}),
         {}},
        {"4097 entries in a folder and in the game folder",
         [&] {
             // The root gets 4096 files and then the folder "over", which counts as an entry too:
             // 4097, one above the limit. "over" holds 4097 files of its own, so both folders are
             // reported.
             std::vector<TreeNode> root = Files(4096);
             root.push_back(TreeNode::Dir("over", Files(4097)));
             return TreeNode::Dir("", root);
         }(),
         {"over: folder holds 4097 entries (at most 4096)",
          "(game folder): folder holds 4097 entries (at most 4096)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same session serves all rows. A row that expects no problems also follows rows that
        // had some, so it would fail if a new scan kept the old findings.
        Scan(c.root);
        EXPECT_EQ(Found(), c.problems);
        // Asking again for the folder used in the scan must give the same count. The 100 is above
        // the longest list here, which has 7 problems, and so cuts nothing off.
        EXPECT_EQ(session.ConsoleLimits.For(console.folder, 100).Total,
                  static_cast<int64_t>(c.problems.size()));
    }
}

TEST(ConsoleCheck, AFileOf4GiBOrMore) {
    // No image entry can say so (its size field has 32 bits), but the check does not rely on it.
    for (const int64_t size : {(int64_t{1} << 32) - 1, int64_t{1} << 32}) {
        image::DirEntry file;
        file.FileSize = size;
        // A valid one-letter name in a short folder, so the size is the one thing left that can be
        // reported.
        file.Name[0] = 'f';
        file.NameLength = 1;
        ConsoleCheck check;
        check.Start("/G");
        // The entry goes straight into the check, between Start and Complete as in a walk, because
        // an image built for a scan could not carry this size.
        check.Entry({std::span(&file, 1)});
        check.Complete();
        EXPECT_EQ(check.Problems().size(), size < (int64_t{1} << 32) ? 0u : 1u) << size;
    }
}

// An upload's game folder named after its image: every character the console refuses becomes
// "_", and the name is cut to what the console holds.
TEST(ConsoleFolderName, FromTheImagesFileName) {
    struct Case {
        const char* image;
        std::string folder;
    };
    // The last extension is dropped and inner dots stay, as in "a.b". The long name is cut at 42
    // characters, which leaves "f" of "far". "é" takes two bytes in UTF-8 but becomes a single
    // "_", so characters are replaced, not bytes. ".." would be refused as a folder name, hence
    // the underscores.
    const std::array cases = {
        Case{"/games/game.iso", "game"},
        Case{"/games/a.b.iso", "a.b"},
        Case{"/games/Second Game: Special*Edition with a name far too long.iso",
             "Second Game_ Special_Edition with a name f"},
        Case{"/games/caf\u00e9 \"<x>\".iso", "caf_ __x__"},
        Case{"/games/..", "___"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(ConsoleFolderName(c.image), c.folder);
        // A name made from an image must also pass the check for game folders. That check takes
        // UTF-8 while ConsoleFolderName returns Cp1252, so the name is converted first.
        EXPECT_EQ(GameFolderProblem(base::Cp1252ToUtf8(c.folder)), "");
    }
    EXPECT_EQ(GameFolderFor(std::nullopt, "/games/game.iso"), "game");
    // A folder that was given wins over the image's name and is just converted to Cp1252. Its "é"
    // is not turned into "_" as it would be in an image's name; GameFolderProblem is what refuses
    // it.
    EXPECT_EQ(GameFolderFor("Caf\u00e9", "/games/game.iso"), "Caf\xE9");
}

TEST(GameFolderProblem, OneNameTheConsoleHolds) {
    struct Case {
        std::string folder;
        std::string problem;
    };
    // The messages quote the offending character as text where it can be shown and as "\x09" where
    // it is a control character. A slash is refused because the folder has to be one name, not a
    // path.
    const std::array cases = {
        Case{"G", ""},
        Case{std::string(42, 'g'), ""},
        Case{"Caf\u00e9",
             "The game folder may hold only letters, digits, blanks and "
             "!#$%&'()-.@[]^_`{}~, not \"\u00e9\""},
        Case{"", "The game folder may not be empty"},
        Case{"..", "\".\" and \"..\" are no game folder"},
        Case{std::string(43, 'g'), "The game folder may hold at most 42 characters"},
        Case{"a/b",
             "The game folder may hold only letters, digits, blanks and !#$%&'()-.@[]^_`{}~, not "
             "\"/\""},
        Case{"a\tb",
             "The game folder may hold only letters, digits, blanks and "
             "!#$%&'()-.@[]^_`{}~, not \"\\x09\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(GameFolderProblem(c.folder), c.problem);
    }
}

TEST_F(ConsoleLimitsTest, PathsAreMeasuredAgainForAnotherGameFolder) {
    // Three files whose path lies 229, 230 and 231 characters below the game folder.
    TreeNode root = Nested(5, std::string(24, 'a'));
    // Five steps down, one per nested folder, end in the innermost one, which already holds the
    // file of 24 letters. It must be a reference, or the files added below would go into a copy.
    TreeNode& inner = root.Children[0].Children[0].Children[0].Children[0].Children[0];
    inner.Children.push_back(TreeNode::File(std::string(25, 'b'), ""));
    inner.Children.push_back(TreeNode::File(std::string(26, 'c'), ""));
    inner.Children.push_back(TreeNode::File("bad*name", ""));
    Scan(root);
    // Below "/E/Games/G" the paths take 11 more characters: 229 becomes 240 and fits, 230 and 231
    // become 241 and 242 and do not. The third problem is the "*", whose path is short enough.
    ASSERT_EQ(session.ConsoleLimits.Problems().size(), 3u);  // bbb, ccc, bad*name

    const ConsoleSummary same = session.ConsoleLimits.For(console.folder, 10);
    EXPECT_EQ(same.Total, 3);
    // Shorter: only the name is left.
    const ConsoleSummary shorter = session.ConsoleLimits.For("/E/G", 10);
    ASSERT_EQ(shorter.Total, 1);
    EXPECT_EQ(shorter.First[0].Path.substr(shorter.First[0].Path.rfind('/') + 1), "bad*name");
    // Longer: every path, in walk order, and the first two only when two are asked for.
    const ConsoleSummary longer = session.ConsoleLimits.For("/E/Games/Gam", 2);
    EXPECT_EQ(longer.Total, 4);
    ASSERT_EQ(longer.First.size(), 2u);
    EXPECT_EQ(longer.First[0].Problem, "path on the console is 242 characters long (at most 240)");
    EXPECT_EQ(longer.First[1].Kind, ProblemKind::Character);
    // With "|" as the separator the first and the last line can be cut out of the text. The last
    // one counts what First left out: 4 - 2 = 2.
    const std::string refusal = ConsoleRefusal(longer, "|");
    EXPECT_EQ(refusal.substr(0, refusal.find('|')),
              "The console's file system cannot hold this image (4 problems); nothing was sent:");
    EXPECT_EQ(refusal.substr(refusal.rfind('|')), "|  ... and 2 more");
}

TEST_F(ConsoleLimitsTest, APeltaRunRefusesBeforeConnectingAndALocalRunIsNotAffected) {
    testing::TempDir dir;
    session.ProgramFolder = dir.Path();
    Scan(TreeNode::Dir("", {TreeNode::File("ok.txt", "fine"), TreeNode::File("why?", "data")}));
    // Both runs get the console and read `ui.mode` when called, so the mode alone decides whether
    // the limits matter.
    const auto extract = [&] { return ui.view.Extract(session, session.TempFolder(), &console); };

    ui.mode = Mode::Pelta;
    // Partition and folder join to "/E/Games/G", the folder the scan was started with.
    ui.fields[form::Field::PartEdit] = "/E/Games";
    ui.fields[form::Field::XboxDirEdit] = "G";
    EXPECT_EQ(testing::ErrorOf([&] { extract(); }),
              "The console's file system cannot hold this image (1 problem); nothing was "
              "sent:\n  why?: name holds \"?\", which the console does not allow");
    EXPECT_FALSE(console.opened);
    EXPECT_FALSE(ui.enabled[form::Control::Timer1]);
    // Even the local folder is not created, so the refusal comes before any work of the run.
    EXPECT_FALSE(std::filesystem::exists(session.TempFolder()));

    ui.mode = Mode::Local;
    // Same session and same findings, yet the local run completes: "why?" is a problem for the
    // console's file system, not for this one.
    EXPECT_EQ(extract(), ExtractOutcome::Completed);
    EXPECT_EQ(testing::ReadAll(session.TempFolder() / "why?"), "data");
}

// The walk stops at the damage in a Pelta run too, after part of the game was sent.
TEST_F(ConsoleLimitsTest, APeltaRunRefusesADamagedImageBeforeConnecting) {
    testing::TempDir dir;
    session.ProgramFolder = dir.Path();
    const std::string damage = "damaged image: folder \"sub\" holds an entry whose name is \"..\"";
    // The scan's error is caught here, and the run below must still know of the damage, so the
    // session has to remember it.
    EXPECT_EQ(testing::ErrorOf([&] {
                  Scan(TreeNode::Dir("", {TreeNode::File("ok.txt", "fine"),
                                          TreeNode::Dir("sub", {TreeNode::File("..", "")})}));
              }),
              damage);
    ui.mode = Mode::Pelta;
    ui.fields[form::Field::PartEdit] = "/E/Games";
    ui.fields[form::Field::XboxDirEdit] = "G";
    EXPECT_EQ(testing::ErrorOf([&] { ui.view.Extract(session, session.TempFolder(), &console); }),
              damage + "; nothing was sent");
    EXPECT_FALSE(console.opened);
    EXPECT_FALSE(std::filesystem::exists(session.TempFolder()));

    // A sound image scanned after it is sent.
    Scan(TreeNode::Dir("", {TreeNode::File("ok.txt", "fine")}));
    // Mode and fields are still those of the refused run. The new scan alone lifts the refusal,
    // and the console's empty methods let the upload run to its end.
    EXPECT_EQ(ui.view.Extract(session, session.TempFolder(), &console), ExtractOutcome::Completed);
    EXPECT_TRUE(console.opened);
}

TEST_F(ConsoleLimitsTest, ANewLoadForgetsTheLastImagesProblems) {
    Scan(TreeNode::Dir("", {TreeNode::File("why?", "")}));
    ASSERT_EQ(session.ConsoleLimits.Problems().size(), 1u);
    testing::TempDir dir;
    const auto plain = dir / "plain.iso";
    testing::WriteBytes(plain, std::vector<std::byte>(70000));  // no header: no scan
    // Without a scan nothing starts the limits anew, so the load itself has to clear them.
    // Otherwise the problem with "why?" would be held against the next image.
    LoadImage(session, ui.view, plain);
    EXPECT_TRUE(session.ConsoleLimits.Problems().empty());
    EXPECT_EQ(session.ConsoleLimits.For(console.folder, 5).Total, 0);
}

}  // namespace
}  // namespace pelta::operations
