/*
 * Writes disc images to a temporary folder and checks where the game partition is found in them.
 * WriteFullDisc puts an image built in memory at a chosen offset, and the tests then compare the
 * layout and offset reported by FindPartition, or by a source from OpenImage, with where it was
 * put. Two tests carry on through CheckVolume and Walk, because finding the partition is only
 * useful if sector numbers are then counted from its start. The others look at how many reads the
 * search costs and which place wins when several look plausible.
 */
#include "image/Partition.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/DiskLayout.h"
#include "image/FileSource.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "pack/ImageWriter.h"
#include "support/CountingSource.h"
#include "support/FullDisc.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::image {
namespace {

using testing::DiscLayoutCase;
using testing::FullDiscOptions;
using testing::kDiscLayouts;
using testing::WriteFullDisc;

using testing::CountingSource;

// Lists raw names in the order the walk hands them out. A folder gets a trailing slash so that the
// expected lists can tell it from a file; parents are not included, so a nested file appears under
// its bare name.
class Names : public WalkActions {
public:
    void Folder(const WalkStep& s) override {
        names.push_back(std::string(s.Entry().RawName()) + "/");
    }
    void File(const WalkStep& s) override { names.push_back(std::string(s.Entry().RawName())); }
    std::vector<std::string> names;
};

// One file in the root and one in a folder, so a walk has to follow a table sector from the root
// table and not just read the descriptor.
pack::TreeNode Game() {
    return pack::TreeNode::Dir(
        "", {pack::TreeNode::File("default.xbe", testing::Xbe("Game")),
             pack::TreeNode::Dir("media", {pack::TreeNode::File("intro.bik", "movie")})});
}

// Works on its own copy, so one game image can serve several cases. The index is not checked: at
// must lie inside bytes.
std::vector<std::byte> Damaged(std::vector<std::byte> bytes, int64_t at) {
    bytes[static_cast<size_t>(at)] = std::byte{'#'};
    return bytes;
}

TEST(FindPartition, ReadsEachLayoutFromItsPartition) {
    testing::TempDir dir;
    const std::vector<std::byte> game = pack::BuildImage(Game());
    for (const DiscLayoutCase& c : kDiscLayouts) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".iso");
        // The rest of the video partition after the game partition changes nothing.
        WriteFullDisc(path, game, c.offset, {.tail = c.offset > 0 ? 1 << 20 : 0});
        auto source = OpenImage(path);
        EXPECT_EQ(source->Place().Layout, c.layout);
        EXPECT_EQ(source->Place().Offset, c.offset);
        EXPECT_EQ(source->FdOffset(), c.offset);
        // Positions in the opened source count from the partition, so what lies before it is taken
        // off the size; at offset 0 both sizes are equal.
        EXPECT_EQ(source->Size(), source->FileSize() - c.offset);

        const VolumeInfo volume = CheckVolume(*source);
        EXPECT_TRUE(volume.SizeOk && volume.HeaderOk && volume.TailOk);
        Names walk;
        Walk(*source, walk);
        EXPECT_EQ(walk.names, (std::vector<std::string>{"default.xbe", "media/", "intro.bik"}));
    }
}

TEST(FindPartition, ReadsAtMostOnePlaceForEachLayout) {
    testing::TempDir dir;
    // No partition anywhere, and a file long enough for every place to be tried.
    const auto none = dir / "none.iso";
    WriteFullDisc(none, {}, 0, {.tail = testing::kXgd1At + (1 << 20)});
    CountingSource empty(FileSource::Open(none));
    const PartitionPlace place = FindPartition(empty);
    EXPECT_EQ(place.Layout, DiscLayout::Xiso);
    EXPECT_EQ(place.Offset, 0);
    // One read for each place tried. Finding nothing is no error: the answer falls back to a plain
    // image at offset 0, and later checks report what is wrong with it.
    EXPECT_EQ(empty.reads.size(), 4u);

    // A place the file does not reach is not read at all.
    const auto xgd3 = dir / "xgd3.iso";
    // Nothing is written after the game image, so the file ends soon after kXgd3At and the search
    // needs two reads instead of four.
    WriteFullDisc(xgd3, pack::BuildImage(Game()), testing::kXgd3At);
    CountingSource found(FileSource::Open(xgd3));
    EXPECT_EQ(FindPartition(found).Layout, DiscLayout::Xgd3);
    EXPECT_EQ(found.reads.size(), 2u);
}

TEST(FindPartition, PrefersTheMostCompleteDescriptor) {
    testing::TempDir dir;
    const std::vector<std::byte> game = pack::BuildImage(Game());
    // First byte of the closing identifier; changing it alone leaves the header identifier and the
    // root fields intact.
    const int64_t tail = kDescriptorOffset + kDescriptorTail;
    const int64_t rootSector = LoadLe32(game.data() + kDescriptorOffset + kDescriptorRootSector);
    // A start of a video partition that happens to hold the header identifier where an
    // image's would be.
    std::vector<std::byte> decoy(static_cast<size_t>(kDescriptorOffset + 4096));
    // All other bytes stay zero, so the closing identifier is missing and this start matches by
    // its header only.
    std::memcpy(decoy.data() + kDescriptorOffset, kVolumeIdentifier.data(), kIdentifierSize);

    // One that holds a whole descriptor, both identifiers in place, but a root table past the
    // end of the file.
    std::vector<std::byte> rootless = decoy;
    std::memcpy(rootless.data() + kDescriptorOffset, game.data() + kDescriptorOffset, kSectorSize);
    // Sector 0x00FFFFFF starts at 16777215 * 2048 = 34359736320 bytes, just short of 32 GiB.
    StoreLe32(rootless.data() + kDescriptorOffset + kDescriptorRootSector, 0x00FFFFFF);

    // The write functions capture the images above by reference, so they must run while those are
    // still in scope.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
        DiscLayout layout;
        int64_t offset;
    };
    const std::vector<Case> cases = {
        {"trimmed image with a damaged tail keeps its place",
         [&](const auto& p) { WriteFullDisc(p, Damaged(game, tail), 0); }, DiscLayout::Xiso, 0},
        {"full disc with a damaged tail",
         [&](const auto& p) { WriteFullDisc(p, Damaged(game, tail), testing::kXgd2At); },
         DiscLayout::Xgd2, testing::kXgd2At},
        {"full disc cut short before its root table",
         [&](const auto& p) {
             // Keeps the sectors before the root table, descriptor included. With a root at sector
             // 33, for example, 33 * 2048 = 67584 bytes of the game would stay, which are sectors
             // 0 to 32.
             WriteFullDisc(p, game, testing::kXgd2At,
                           {.keep = static_cast<size_t>(rootSector * kSectorSize)});
         },
         DiscLayout::Xgd2, testing::kXgd2At},
        {"header identifier alone at offset 0 loses to a whole descriptor",
         [&](const auto& p) { WriteFullDisc(p, game, testing::kXgd3At, {.video = decoy}); },
         DiscLayout::Xgd3, testing::kXgd3At},
        {"both identifiers at offset 0 but a root past the end lose to a later whole place",
         [&](const auto& p) { WriteFullDisc(p, game, testing::kXgd2At, {.video = rootless}); },
         DiscLayout::Xgd2, testing::kXgd2At},
        {"too small for any place",
         [&](const auto& p) { WriteFullDisc(p, std::vector<std::byte>(1000), 0); },
         DiscLayout::Xiso, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / ("case" + std::to_string(n++) + ".iso");
        c.write(path);
        // Opened as the bare file, not with OpenImage, so that FindPartition sees positions from
        // the start of the file.
        auto source = FileSource::Open(path);
        const PartitionPlace place = FindPartition(*source);
        EXPECT_EQ(place.Layout, c.layout);
        EXPECT_EQ(place.Offset, c.offset);
    }
}

// A cut disc must still be recognised by its descriptor, so that the user hears about the missing
// root table and not about an unknown image.
TEST(FindPartition, AFullDiscCutShortFailsLikeATrimmedImage) {
    testing::TempDir dir;
    const std::vector<std::byte> game = pack::BuildImage(Game());
    const int64_t rootSector = LoadLe32(game.data() + kDescriptorOffset + kDescriptorRootSector);
    const auto path = dir / "cut.iso";
    WriteFullDisc(path, game, testing::kXgd1At,
                  {.keep = static_cast<size_t>(rootSector * kSectorSize)});
    auto source = OpenImage(path);
    const VolumeInfo volume = CheckVolume(*source);
    // Both identifiers survive the cut. Stopping here otherwise keeps the error below tied to the
    // missing table.
    ASSERT_TRUE(volume.HeaderOk && volume.TailOk);
    Names walk;
    const std::string error = testing::ErrorOf([&] { Walk(*source, walk); });
    // The sector is the one held in the descriptor, counted from the partition and not from the
    // start of the file.
    EXPECT_EQ(error, "damaged image: the directory table of the root lies at sector " +
                         std::to_string(rootSector) + ", past the end of the image");
}

}  // namespace
}  // namespace pelta::image
