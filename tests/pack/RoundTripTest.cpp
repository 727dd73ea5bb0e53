// Pack a tree, repack an image, and read both back with the project's reader.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "PackFixtures.h"
#include "image/FileSource.h"
#include "operations/LoadImage.h"
#include "operations/RepackImage.h"
#include "operations/RunObserver.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using image::TreeNode;
using image::WriteEnd;
using testing::FlatTree;

FlatTree ReadImageFile(const fs::path& path) {
    auto source = image::FileSource::Open(path);
    EXPECT_EQ(source->Size() % image::kSectorSize, 0);
    return testing::ReadImageTree(*source);
}

operations::RepackResult Repack(const fs::path& in, const fs::path& out,
                                std::optional<std::string> title = {}) {
    operations::Session session;
    operations::RunObserver ui;
    EXPECT_TRUE(operations::LoadImage(session, ui, in)->Scan);
    operations::RepackOptions options;
    options.Out = out;
    options.Title = std::move(title);
    return operations::RepackImage(session, ui, options);
}

TEST(PackRoundTrip, PackedFolderReadsBackWithEveryFileAndFolder) {
    testing::TempDir dir;
    testing::MakeMixedTree(dir / "in");
    ASSERT_EQ(image::WriteImageFile(image::TreeFromFolder(dir / "in"), dir / "out.iso"),
              WriteEnd::Completed);
    const FlatTree host = testing::ReadHostTree(dir / "in");
    ASSERT_GT(host.size(), 700u + 12u);
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), host);
}

TEST(PackRoundTrip, RepackKeepsTheTreeAndTheBytesAndDropsUnusedSpace) {
    testing::TempDir dir;
    testing::MakeMixedTree(dir / "in");
    // Another tool's image: right-linked chains instead of balanced trees, and slack at the end.
    image::WriterOptions chain(image::TreeShape::RightChain);
    ASSERT_EQ(image::WriteImageFile(image::TreeFromFolder(dir / "in"), dir / "in.iso", chain),
              WriteEnd::Completed);
    std::ofstream(dir / "in.iso", std::ios::binary | std::ios::app) << std::string(1 << 20, '\0');

    const operations::RepackResult result = Repack(dir / "in.iso", dir / "out.iso");
    ASSERT_EQ(result.End, WriteEnd::Completed);
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), ReadImageFile(dir / "in.iso"));
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), testing::ReadHostTree(dir / "in"));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "out.iso")), result.Figures.ImageBytes);
    EXPECT_LT(fs::file_size(dir / "out.iso"), fs::file_size(dir / "in.iso") - (1 << 20) + 1);
    EXPECT_EQ(result.Figures.Files, 700 + 7);
    EXPECT_EQ(result.Figures.Folders, 2 + 12);
}

// Large files are copied in two parts when their source offset is off a 64 KiB boundary.
TEST(PackRoundTrip, RepackCopiesLargeFilesFromAnyOffset) {
    testing::TempDir dir;
    const TreeNode tree =
        TreeNode::Dir("", {TreeNode::File("a", testing::Pattern(3000, 1)),
                           TreeNode::File("b", testing::Pattern((1 << 20) + 5000, 2)),
                           TreeNode::File("c", testing::Pattern(70000, 3)),
                           TreeNode::File("d", testing::Pattern(3 << 20, 4))});
    testing::WriteBytes(dir / "in.iso", image::BuildImage(tree));
    ASSERT_EQ(Repack(dir / "in.iso", dir / "out.iso").End, WriteEnd::Completed);
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), ReadImageFile(dir / "in.iso"));
    EXPECT_EQ(ReadImageFile(dir / "out.iso").at("d"), testing::Pattern(3 << 20, 4));
}

TEST(PackRoundTrip, RepackRetitlesEveryDefaultXbeAndNothingElse) {
    testing::TempDir dir;
    const TreeNode tree = TreeNode::Dir(
        "",
        {TreeNode::File("default.xbe", testing::Xbe("Old One")),
         TreeNode::File("other.xbe", testing::Xbe("Kept")),
         TreeNode::Dir("Bonus", {TreeNode::File("DEFAULT.XBE", testing::Xbe("Old Two", 3000))})});
    testing::WriteBytes(dir / "in.iso", image::BuildImage(tree));

    ASSERT_EQ(Repack(dir / "in.iso", dir / "out.iso", "New Title").End, WriteEnd::Completed);
    const FlatTree out = ReadImageFile(dir / "out.iso");
    EXPECT_EQ(out.at("default.xbe"), testing::Xbe("New Title"));
    EXPECT_EQ(out.at("Bonus/DEFAULT.XBE"), testing::Xbe("New Title", 3000));
    EXPECT_EQ(out.at("other.xbe"), testing::Xbe("Kept"));
    // The retitled copies are gone once the image is written.
    EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in.iso", "out.iso"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelta
