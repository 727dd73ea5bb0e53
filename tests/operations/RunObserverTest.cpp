// What the operations report, as values: the window's texts are built from these, the command
// line prints its own, and nothing here knows a control.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtractTestFixture.h"
#include "image/Names.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/RunObserver.h"

namespace pelta::testing {
namespace {

using pack::TreeNode;

// Turns each report into plain values that outlive the call. One recorder serves both the load and
// the extraction, so its lists hold the reports of both in the order they came.
struct Recorder : operations::RunObserver {
    void ImageChecked(const operations::ImageCheck& check) override { checks.push_back(check); }
    void ScanCounted(const operations::ScanStep& step,
                     const operations::ScanFigures& figures) override {
        steps.push_back(step.Item);
        // Enough to fill a tree: each entry under the folder reported before it.
        paths.push_back(image::JoinNames(step.Path, image::NameText::Raw));
        // A path of one entry lies in the root, which is not reported itself. For a longer path
        // the entry before the last is the parent folder. Nothing is taken off folders, so the
        // check suits trees where no entry follows a finished subfolder of the same parent, like
        // the one below.
        if (step.Path.size() > 1) {
            EXPECT_EQ(step.Path[step.Path.size() - 2].Key(), folders.back());
        }
        if (step.Item == operations::ScanItem::Folder) folders.push_back(step.Entry().Key());
        last = figures;
    }
    void ScanFinished(const operations::ScanFigures& figures) override { finished = figures; }
    void FolderCreated(std::string_view name) override {
        events.push_back("mkdir " + std::string(name));
    }
    void FileStarted(std::string_view name, int64_t size) override {
        // Without this reset, a second file of the same size could lose its "done" event.
        copiedLast = 0;
        events.push_back("file " + std::string(name) + " " + std::to_string(size));
    }
    void BytesCopied(int64_t copied, int64_t size) override {
        EXPECT_LE(copied, size);
        // Notes the end of a copy once, even if the full size is reported twice: 5000 of 5000
        // after 4096 adds "done 5000", and a repeat adds nothing.
        if (copied == size && copiedLast != size) events.push_back("done " + std::to_string(size));
        copiedLast = copied;
    }
    void RunCompleted(operations::Mode mode) override { completed.push_back(mode); }

    std::vector<operations::ImageCheck> checks;
    std::vector<operations::ScanItem> steps;
    std::vector<std::string> paths;
    std::vector<uint64_t> folders;
    operations::ScanFigures last, finished;
    std::vector<std::string> events;
    int64_t copiedLast = 0;
    std::vector<operations::Mode> completed;
};

TEST_F(ExtractFixture, LoadScanAndExtractReportValues) {
    const TreeNode tree =
        TreeNode::Dir("", {TreeNode::File("DEFAULT.XBE", Xbe("Game")), TreeNode::File("empty", ""),
                           TreeNode::Dir("d", {TreeNode::File("x.bin", Pattern(5000, 1))})});
    imagePath = dir.Path() / "game.iso";
    pack::WriteImageFile(tree, imagePath);
    Recorder seen;
    // Loading leaves the image open in the session, which is where RunExtraction finds it later.
    const auto loaded = operations::LoadImage(session, seen, imagePath);
    ASSERT_TRUE(loaded && loaded->Scan);

    ASSERT_EQ(seen.checks.size(), 1u);
    EXPECT_EQ(seen.checks[0].FileName, "game.iso");
    EXPECT_EQ(seen.checks[0].Size, static_cast<int64_t>(fs::file_size(imagePath)));
    EXPECT_TRUE(seen.checks[0].SizeOk && seen.checks[0].HeaderOk && seen.checks[0].TailOk);
    EXPECT_EQ(seen.steps.size(), 4u);  // three files and a folder, one report each
    // The order is that of the image, not of the tree above: names sort without regard to case, so
    // "d" comes before "DEFAULT.XBE", and a folder's entries follow it at once.
    EXPECT_EQ(seen.paths, (std::vector<std::string>{"d", "d/x.bin", "DEFAULT.XBE", "empty"}));
    EXPECT_EQ(seen.finished.Files, 3);
    EXPECT_EQ(seen.finished.Folders, 1);
    EXPECT_EQ(seen.finished.TotalSize, static_cast<int64_t>(Xbe("Game").size()) + 5000);
    EXPECT_EQ(seen.finished.Titles, std::vector<std::string>{"Game"});
    // The report for the last entry already includes that entry, so its count equals the final
    // one.
    EXPECT_EQ(seen.last.Files, seen.finished.Files);

    operations::RunOptions local;
    // Only the destination is set; the default mode is the local one, as the completed list
    // confirms.
    local.Destination = Temp();
    EXPECT_EQ(operations::RunExtraction(session, seen, local),
              operations::ExtractOutcome::Completed);
    // In walk order (a folder's entries right after it); empty files are made but not
    // reported as copies; every copy ends at its size.
    const std::vector<std::string> expected = {
        "mkdir d",
        "file x.bin 5000",
        "done 5000",
        "file DEFAULT.XBE " + std::to_string(Xbe("Game").size()),
        "done " + std::to_string(Xbe("Game").size()),
    };
    EXPECT_EQ(seen.events, expected);
    EXPECT_EQ(seen.completed, std::vector<operations::Mode>{operations::Mode::Local});
    // The events leave out the empty file, so the comparison on disk has to account for it.
    ExpectTreeEquals(tree, Temp());
}

}  // namespace
}  // namespace pelta::testing
