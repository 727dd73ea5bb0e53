/*
 * Finds where the game partition starts in an image and presents it as a source of its own. Each
 * candidate place is scored by its volume descriptor, and the winner becomes a PartitionPlace
 * whose offset PartitionSource adds to a position before passing the call to the file it owns.
 * Opening has to go in a fixed order, container, search, wrapper, because the offsets count
 * decoded bytes.
 */
#include "image/Partition.h"

#include <array>
#include <cstring>

#include "image/Container.h"
#include "image/DirEntry.h"
#include "image/DiskLayout.h"
#include "image/Volume.h"

namespace pelta::image {

namespace {

struct Candidate {
    DiscLayout Layout;
    int64_t Offset;
};

// The order matters: on a tie the earlier place is kept, so the trimmed image comes before the
// disc dumps.
constexpr std::array<Candidate, 4> kCandidates = {{
    {DiscLayout::Xiso, 0},
    {DiscLayout::Xgd1, kXgd1Offset},
    {DiscLayout::Xgd2, kXgd2Offset},
    {DiscLayout::Xgd3, kXgd3Offset},
}};

bool IsIdentifier(const std::byte* p) {
    return std::memcmp(p, kVolumeIdentifier.data(), kIdentifierSize) == 0;
}

// How many of the checks the descriptor at offset passes: 0 none, 1 the header identifier,
// 2 both identifiers, 3 both and a root table within the file.
int Score(BlockSource& file, int64_t offset, int64_t fileSize) {
    // The same size rule as the load's, on the partition: nothing is read for a place the file
    // does not reach.
    if (fileSize - offset <= kMinimumImageSize) return 0;
    std::array<std::byte, kSectorSize> descriptor;
    descriptor.fill(std::byte{' '});  // a short read leaves spaces and fails the tail match
    file.ReadAt(offset + kDescriptorOffset, descriptor);
    if (!IsIdentifier(descriptor.data())) return 0;
    if (!IsIdentifier(descriptor.data() + kDescriptorTail)) return 1;
    // Held in 64 bits, since a 32-bit sector number times the sector size can pass 32 bits. A
    // table that ends exactly at the file's end still counts as within it.
    const int64_t rootSector = LoadLe32(descriptor.data() + kDescriptorRootSector);
    const int64_t rootSize = LoadLe32(descriptor.data() + kDescriptorRootSize);
    return offset + rootSector * kSectorSize + rootSize <= fileSize ? 3 : 2;
}

}  // namespace

std::string_view LayoutName(DiscLayout layout) {
    switch (layout) {
        case DiscLayout::Xgd1:
            return "xgd1";
        case DiscLayout::Xgd2:
            return "xgd2";
        case DiscLayout::Xgd3:
            return "xgd3";
        case DiscLayout::Xiso:
            break;
    }
    return "xiso";
}

PartitionPlace FindPartition(BlockSource& file) {
    const int64_t fileSize = file.Size();
    PartitionPlace best;
    int bestScore = 0;
    for (const Candidate& candidate : kCandidates) {
        const int score = Score(file, candidate.Offset, fileSize);
        if (score == 3) return {candidate.Layout, candidate.Offset};
        // Strictly greater: with scores 1, 2, 2, 0 the second place wins and the third does not
        // replace it.
        if (score > bestScore) {
            best = {candidate.Layout, candidate.Offset};
            bestScore = score;
        }
    }
    return best;
}

PartitionSource::PartitionSource(std::unique_ptr<BlockSource> file, PartitionPlace place)
    : m_file(std::move(file)), m_place(place) {}

int64_t PartitionSource::Size() const {
    // An offset past the file's end gives an empty partition, not a negative size.
    return std::max<int64_t>(m_file->Size() - m_place.Offset, 0);
}

size_t PartitionSource::ReadAt(int64_t pos, std::span<std::byte> out) {
    // Once shifted, a negative position would land on bytes before the partition: -1 under Xgd3 is
    // file byte 0x207FFFF.
    if (pos < 0) return 0;
    return m_file->ReadAt(m_place.Offset + pos, out);
}

void PartitionSource::FetchAhead(int64_t pos, int64_t size) {
    if (pos >= 0) m_file->FetchAhead(m_place.Offset + pos, size);
}

std::optional<bool> PartitionSource::InMemory(int64_t pos, int64_t size) {
    if (pos < 0) return false;
    return m_file->InMemory(m_place.Offset + pos, size);
}

std::unique_ptr<PartitionSource> OpenImage(std::unique_ptr<BlockSource> file) {
    file = OpenContainer(std::move(file));
    // FindPartition only borrows the source, so it has to run before file is moved into the
    // result.
    const PartitionPlace place = FindPartition(*file);
    return std::make_unique<PartitionSource>(std::move(file), place);
}

std::unique_ptr<PartitionSource> OpenImage(const std::filesystem::path& path) {
    std::unique_ptr<BlockSource> file = OpenContainer(path);
    const PartitionPlace place = FindPartition(*file);
    return std::make_unique<PartitionSource>(std::move(file), place);
}

}  // namespace pelta::image
