// Pack a tree, repack an image, and read both back with the project's reader.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "PackFixtures.h"
#include "image/FileSource.h"
#include "image/Walk.h"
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
using pack::TreeNode;
using pack::WriteEnd;
using testing::FlatTree;

// Gives the image in the same form as ReadHostTree, with "/" at the end of folder paths, so an
// image can be compared with a host folder or with another image by a plain ==.
FlatTree ReadImageFile(const fs::path& path) {
    auto source = image::FileSource::Open(path);
    EXPECT_EQ(source->Size() % image::kSectorSize, 0);
    return testing::ReadImageTree(*source);
}

// stop, if given, is tested between pieces and may look around.
operations::RepackResult Repack(const fs::path& in, const fs::path& out,
                                std::optional<std::string> title = {},
                                std::function<bool()> stop = {}) {
    operations::Session session;
    operations::RunObserver ui;
    // The load has to come first: the input path goes only to LoadImage, and RepackImage reaches
    // the image through the session. A fresh session for each call keeps repacks independent.
    EXPECT_TRUE(operations::LoadImage(session, ui, in)->Scan);
    operations::RepackOptions options;
    options.Out = out;
    options.Title = std::move(title);
    options.Stop = std::move(stop);
    return operations::RepackImage(session, ui, options);
}

TEST(PackRoundTrip, PackedFolderReadsBackWithEveryFileAndFolder) {
    testing::TempDir dir;
    testing::MakeMixedTree(dir / "in");
    ASSERT_EQ(pack::WriteImageFile(pack::TreeFromFolder(dir / "in"), dir / "out.iso"),
              WriteEnd::Completed);
    const FlatTree host = testing::ReadHostTree(dir / "in");
    // Guards against comparing two trees that are both nearly empty. MakeMixedTree gives 707 files
    // and 14 folders, 721 entries in all.
    ASSERT_GT(host.size(), 700u + 12u);
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), host);
}

TEST(PackRoundTrip, RepackKeepsTheTreeAndTheBytesAndDropsUnusedSpace) {
    testing::TempDir dir;
    testing::MakeMixedTree(dir / "in");
    // Another tool's image: right-linked chains instead of balanced trees, and slack at the end.
    pack::WriterOptions chain(pack::TreeShape::RightChain);
    ASSERT_EQ(pack::WriteImageFile(pack::TreeFromFolder(dir / "in"), dir / "in.iso", chain),
              WriteEnd::Completed);
    // The slack is 1 MiB, exactly 512 sectors, so in.iso still passes the whole-sector check in
    // ReadImageFile.
    std::ofstream(dir / "in.iso", std::ios::binary | std::ios::app) << std::string(1 << 20, '\0');

    const operations::RepackResult result = Repack(dir / "in.iso", dir / "out.iso");
    ASSERT_EQ(result.End, WriteEnd::Completed);
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), ReadImageFile(dir / "in.iso"));
    // Comparing with the host folder as well catches an error that the writer made in in.iso and
    // the repack merely carried over.
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), testing::ReadHostTree(dir / "in"));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "out.iso")), result.Figures.ImageBytes);
    // The + 1 turns "less than" into "at most": the output may be as long as the input without its
    // slack, but no longer.
    EXPECT_LT(fs::file_size(dir / "out.iso"), fs::file_size(dir / "in.iso") - (1 << 20) + 1);
    // The 700 files in Many, six beside it in the root, and leaf.bin at the bottom of the deep
    // path.
    EXPECT_EQ(result.Figures.Files, 700 + 7);
    // EmptyDir, Many and the 12 levels; the root is not counted.
    EXPECT_EQ(result.Figures.Folders, 2 + 12);
}

// Large files are copied in two parts when their source offset is off a 64 KiB boundary.
TEST(PackRoundTrip, RepackCopiesLargeFilesFromAnyOffset) {
    testing::TempDir dir;
    // The small files shift what lies after them: 3000 bytes take 2 sectors and 70000 take 35,
    // neither a multiple of the 32 sectors in 64 KiB.
    const TreeNode tree =
        TreeNode::Dir("", {TreeNode::File("a", testing::Pattern(3000, 1)),
                           TreeNode::File("b", testing::Pattern((1 << 20) + 5000, 2)),
                           TreeNode::File("c", testing::Pattern(70000, 3)),
                           TreeNode::File("d", testing::Pattern(3 << 20, 4))});
    testing::WriteBytes(dir / "in.iso", pack::BuildImage(tree));
    ASSERT_EQ(Repack(dir / "in.iso", dir / "out.iso").End, WriteEnd::Completed);
    EXPECT_EQ(ReadImageFile(dir / "out.iso"), ReadImageFile(dir / "in.iso"));
    EXPECT_EQ(ReadImageFile(dir / "out.iso").at("d"), testing::Pattern(3 << 20, 4));
}

// Where each file of a flat image lies: name -> (first byte, size), in image order.
std::vector<std::tuple<int64_t, int64_t, std::string>> PlacesOf(const fs::path& path) {
    auto source = image::FileSource::Open(path);
    struct Collect : image::WalkActions {
        // Only files are collected; their data is not read, so unlike the other collectors this
        // one needs no source.
        void File(const image::WalkStep& s) override {
            const image::DirEntry& e = s.Entry();
            places.emplace_back(e.StartSector * image::kSectorSize, e.FileSize,
                                std::string(e.RawName()));
        }
        std::vector<std::tuple<int64_t, int64_t, std::string>> places;
    } collect;
    EXPECT_EQ(image::Walk(*source, collect), image::WalkEnd::Completed);
    // The walk follows the directory tables, not the order of the data. Tuples compare by their
    // first member, so this sorts by first byte.
    std::sort(collect.places.begin(), collect.places.end());
    return collect.places;
}

// Files of 1 MiB and more start where their data has the offset modulo 64 KiB it has at its
// source (0 for a host file), after at most 62 KiB of padding; smaller files are not padded.
TEST(PackRoundTrip, LargeFilesKeepTheirSourcePhaseModulo64KiB) {
    constexpr int64_t k64 = int64_t{64} << 10;
    testing::TempDir dir;
    // The sizes lie on both sides of the 1 MiB limit: b is one byte short of it and c meets it
    // exactly. The small files between the large ones push them off the 64 KiB boundaries.
    const std::array<std::pair<const char*, size_t>, 7> files = {{{"a", 3000},
                                                                  {"b", (1 << 20) - 1},
                                                                  {"c", 1 << 20},
                                                                  {"d", 5000},
                                                                  {"e", (1 << 20) + 5000},
                                                                  {"f", 70000},
                                                                  {"g", 3 << 20}}};
    for (const auto& [name, size] : files)
        testing::PutFile(dir / "in" / name, testing::Pattern(size, static_cast<uint32_t>(size)));
    ASSERT_EQ(pack::WriteImageFile(pack::TreeFromFolder(dir / "in"), dir / "host.iso"),
              WriteEnd::Completed);
    // In an image of another tool the large files lie anywhere on a sector.
    TreeNode tree = TreeNode::Dir("");
    for (const auto& [name, size] : files)
        tree.Children.push_back(TreeNode::File(name, testing::Pattern(size, 1)));
    // These files come from memory, so no host offset applies to them.
    testing::WriteBytes(dir / "other.iso", pack::BuildImage(tree));
    ASSERT_EQ(Repack(dir / "other.iso", dir / "repacked.iso").End, WriteEnd::Completed);

    std::map<std::string, int64_t> sourcePhase;
    // The phase is the offset within a 64 KiB block: a file at byte 71680 has phase 6144.
    for (const auto& [at, size, name] : PlacesOf(dir / "other.iso")) sourcePhase[name] = at % k64;
    int misplacedInOther = 0;
    for (const auto& [name, phase] : sourcePhase) misplacedInOther += phase != 0;
    ASSERT_GE(misplacedInOther, 2);  // else the repack's row would show nothing

    for (const auto& [image, fromHost] :
         {std::pair{"host.iso", true}, std::pair{"repacked.iso", false}}) {
        SCOPED_TRACE(image);
        int64_t end = 0;
        for (const auto& [at, size, name] : PlacesOf(dir / image)) {
            SCOPED_TRACE(name);
            const int64_t padding = end == 0 ? 0 : at - end;  // the first follows the root table
            // The end is rounded up to a whole sector, so the unused rest of a file's last sector
            // does not count as padding: 3000 bytes occupy 4096.
            end = at + (size + image::kSectorSize - 1) / image::kSectorSize * image::kSectorSize;
            if (size < (1 << 20)) {
                EXPECT_EQ(padding, 0);
                continue;
            }
            EXPECT_EQ(at % k64, fromHost ? 0 : sourcePhase.at(name));
            // A 64 KiB block has 32 sector positions, so reaching the wanted one skips at most 31
            // sectors, which is 62 KiB.
            EXPECT_LE(padding, 62 << 10);
        }
    }
}

TEST(PackRoundTrip, RepackRetitlesEveryDefaultXbeAndNothingElse) {
    testing::TempDir dir;
    // The upper-case name in a subfolder shows that the match ignores case and is not limited to
    // the root; other.xbe is the control that has to keep its title.
    const TreeNode tree = TreeNode::Dir(
        "",
        {TreeNode::File("default.xbe", testing::Xbe("Old One")),
         TreeNode::File("other.xbe", testing::Xbe("Kept")),
         TreeNode::Dir("Bonus", {TreeNode::File("DEFAULT.XBE", testing::Xbe("Old Two", 3000))})});
    testing::WriteBytes(dir / "in.iso", pack::BuildImage(tree));

    // Nothing appears beside the output at any point, so a killed run can leave nothing.
    int looks = 0;
    std::vector<std::string> seen;
    // Passed as the stop test, so it runs between pieces of the copy. It returns false each time,
    // which lets the repack go on, and records whatever lies in the folder besides the input.
    auto look = [&] {
        ++looks;
        for (const std::string& name : testing::OtherFiles(dir.Path(), {"in.iso"}))
            seen.push_back(name);
        return false;
    };
    ASSERT_EQ(Repack(dir / "in.iso", dir / "out.iso", "New Title", look).End, WriteEnd::Completed);
    // Without several looks, the empty list checked next would prove nothing.
    EXPECT_GT(looks, 3);
    EXPECT_EQ(seen, std::vector<std::string>{});
    const FlatTree out = ReadImageFile(dir / "out.iso");
    // The whole file is compared with one built under the new title, so a change to any byte
    // outside the title would fail too.
    EXPECT_EQ(out.at("default.xbe"), testing::Xbe("New Title"));
    EXPECT_EQ(out.at("Bonus/DEFAULT.XBE"), testing::Xbe("New Title", 3000));
    EXPECT_EQ(out.at("other.xbe"), testing::Xbe("Kept"));
    EXPECT_EQ(testing::OtherFiles(dir.Path(), {"in.iso", "out.iso"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelta
