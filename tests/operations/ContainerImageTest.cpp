// A compressed image through the load, the scan and the extraction, as the window runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtractTestFixture.h"
#include "image/MemorySource.h"
#include "operations/CopyFile.h"
#include "pack/ContainerWriter.h"
#include "support/ImageBytes.h"

namespace pelta::testing {
namespace {

using operations::ExtractOutcome;
using pack::TreeNode;

// Covers what packing and copying may treat differently: a file of two whole copy pieces and a
// rest of 777 bytes, a long run of equal bytes that compresses well, a nested file and an empty
// folder.
TreeNode Game() {
    return TreeNode::Dir("",
                         {TreeNode::File("default.xbe", Xbe("Packed Game")),
                          TreeNode::File("big.bin", Pattern(operations::kCopyPiece * 2 + 777, 8)),
                          TreeNode::File("zeros.bin", std::string(300000, '\0')),
                          TreeNode::Dir("media", {TreeNode::File("intro.bik", Pattern(5000, 9)),
                                                  TreeNode::Dir("empty")})});
}

TEST_F(ExtractFixture, CompressedImagesScanAndExtractAsTheirPlainImage) {
    const std::vector<std::byte> plain = pack::BuildImage(Game());
    imagePath = dir.Path() / "game.iso";
    WriteBytes(imagePath, plain);
    // The plain image is loaded first, and its scan is the reference for both formats.
    const auto plainLoad = operations::LoadImage(session, ui.view, imagePath);
    ASSERT_TRUE(plainLoad && plainLoad->Scan);

    for (const pack::ContainerFormat format :
         {pack::ContainerFormat::Cci, pack::ContainerFormat::Cso}) {
        const bool cci = format == pack::ContainerFormat::Cci;
        SCOPED_TRACE(cci ? "cci" : "cso");
        // Clears what the previous format extracted. Files left from it could otherwise stand in
        // for ones this run failed to write.
        std::filesystem::remove_all(Temp());
        image::MemorySource source(plain);
        pack::ContainerOptions options;
        options.Format = format;
        const std::filesystem::path packed = dir.Path() / (cci ? "game.cci" : "game.cso");
        ASSERT_EQ(pack::WriteContainer(source, packed, options).End, pack::WriteEnd::Completed);

        const auto loaded = operations::LoadImage(session, ui.view, packed);
        ASSERT_TRUE(loaded && loaded->Scan);
        EXPECT_TRUE(loaded->Volume.HeaderOk && loaded->Volume.TailOk && loaded->Volume.SizeOk);
        // The size reported is that of the unpacked image, not of the smaller file on disk.
        EXPECT_EQ(loaded->FileSize, static_cast<int64_t>(plain.size()));
        EXPECT_EQ(loaded->Scan->Files, plainLoad->Scan->Files);
        EXPECT_EQ(loaded->Scan->Folders, plainLoad->Scan->Folders);
        EXPECT_EQ(loaded->Scan->TotalSize, plainLoad->Scan->TotalSize);
        EXPECT_EQ(loaded->Scan->Titles, std::vector<std::string>{"Packed Game"});
        // Asked before the extraction, since a completed run may close the image. This also proves
        // that the packed file was recognised as a container and not read as plain.
        ASSERT_NE(session.ImageFile->Container(), nullptr);
        EXPECT_EQ(session.ImageFile->Container()->Format, cci ? "cci" : "cso");

        EXPECT_EQ(Extract(), ExtractOutcome::Completed);
        ExpectTreeEquals(Game(), Temp());
    }
}

}  // namespace
}  // namespace pelta::testing
