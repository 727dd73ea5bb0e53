// Full-disc images through the load, the scan and the extraction, as the window runs them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ExtractTestFixture.h"
#include "base/Error.h"
#include "image/DiskLayout.h"
#include "operations/CopyFile.h"
#include "support/FullDisc.h"
#include "support/ImageBytes.h"

namespace pelta::testing {
namespace {

using form::Text;
using operations::ExtractOutcome;
using pack::TreeNode;

TreeNode Game() {
    return TreeNode::Dir("",
                         {TreeNode::File("default.xbe", Xbe("Full Disc")),
                          TreeNode::File("big.bin", Pattern(operations::kCopyPiece + 777, 4)),
                          TreeNode::Dir("media", {TreeNode::File("intro.bik", Pattern(5000, 5))})});
}

class FullDiscTest : public ExtractFixture {
protected:
    std::optional<operations::LoadResult> LoadDisc(int64_t offset, FullDiscOptions options = {}) {
        imagePath = dir.Path() / "disc.iso";
        WriteFullDisc(imagePath, pack::BuildImage(Game()), offset, options);
        return operations::LoadImage(session, ui.view, imagePath);
    }
};

TEST_F(FullDiscTest, EachLayoutLoadsScansAndExtracts) {
    for (const DiscLayoutCase& c : kDiscLayouts) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Temp());
        const auto loaded = LoadDisc(c.offset, {.tail = 4096});
        ASSERT_TRUE(loaded && loaded->Scan);
        EXPECT_EQ(loaded->Partition.Layout, c.layout);
        EXPECT_EQ(loaded->Partition.Offset, c.offset);
        // The window shows the file's length and the partition's checks, as for a trimmed image.
        const int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(imagePath));
        EXPECT_EQ(ui.TextOf(Text::Label1),
                  "File           :     disc.iso, " + std::to_string(fileSize / 1024) + " Kb");
        EXPECT_EQ(ui.TextOf(Text::Label2), "Header ID:     Identifier found - [OK!]");
        EXPECT_EQ(ui.TextOf(Text::Label3), "Tail ID      :     Identifier found - [OK!]");
        EXPECT_EQ(loaded->Scan->Files, 3);
        EXPECT_EQ(loaded->Scan->Titles, std::vector<std::string>{"Full Disc"});

        // Twice: the second run opens the image again after the first one closed it.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(Extract(), ExtractOutcome::Completed);
            ExpectTreeEquals(Game(), Temp());
        }
    }
}

TEST_F(FullDiscTest, CutShortInsideTheGamePartitionNamesWhatIsMissing) {
    const std::vector<std::byte> game = pack::BuildImage(Game());
    const size_t media = GetLe32(game, FindEntry(game, "media") + 4) * 2048;
    const size_t big = GetLe32(game, FindEntry(game, "big.bin") + 4) * 2048;
    ASSERT_LT(big, media);  // the writer puts a folder's table after the data before it

    // Before the folder's table: the scan stops at it, as for a trimmed image.
    imagePath = dir.Path() / "disc.iso";
    WriteFullDisc(imagePath, game, testing::kXgd2At, {.keep = media});
    EXPECT_EQ(ErrorOf([&] { operations::LoadImage(session, ui.view, imagePath); }),
              "damaged image: the directory table of folder \"media\" lies at sector " +
                  std::to_string(media / 2048) + ", past the end of the image");

    // Inside a file's data, with every table in place.
    const TreeNode flat =
        TreeNode::Dir("", {TreeNode::File("big.bin", Pattern(operations::kCopyPiece + 777, 4))});
    const std::vector<std::byte> flatGame = pack::BuildImage(flat);
    const size_t start = GetLe32(flatGame, FindEntry(flatGame, "big.bin") + 4) * 2048;
    WriteFullDisc(imagePath, flatGame, testing::kXgd3At, {.keep = start + 1000});
    ASSERT_TRUE(operations::LoadImage(session, ui.view, imagePath));
    EXPECT_EQ(ErrorOf([&] { Extract(); }),
              "Cannot extract big.bin: the image holds only 1000 of its " +
                  std::to_string(operations::kCopyPiece + 777) + " bytes");
}

}  // namespace
}  // namespace pelta::testing
