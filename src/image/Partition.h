#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "image/BlockSource.h"

namespace pelta::image {

// Where the game partition lies in an image file. A trimmed image starts with it; a full-disc
// dump holds the disc's video partition first and the game partition at a fixed byte offset
// that depends on the disc generation.
enum class DiscLayout { Xiso, Xgd1, Xgd2, Xgd3 };

inline constexpr int64_t kXgd1Offset = 0x18300000;
inline constexpr int64_t kXgd2Offset = 0xFD90000;
inline constexpr int64_t kXgd3Offset = 0x2080000;

struct PartitionPlace {
    DiscLayout Layout = DiscLayout::Xiso;
    int64_t Offset = 0;
};

// "xiso", "xgd1", "xgd2" or "xgd3".
std::string_view LayoutName(DiscLayout layout);

// Tries offset 0 first, then the offsets of the three disc generations, and takes the first
// whose volume descriptor has both identifiers and a root table that lies within the file. One
// read per place tried, so at most four. When no place passes all checks, the first place with
// the most of them wins, so a damaged trimmed image still meets the load's own checks and
// their texts; with none at all, offset 0.
PartitionPlace FindPartition(BlockSource& file);

// The game partition of an image file as a source of its own: byte 0 is the partition's first
// byte, so every sector number counts from there, and the walk, the scan, the extraction and
// the title reads need to know nothing of the layout.
class PartitionSource : public BlockSource {
public:
    PartitionSource(std::unique_ptr<BlockSource> file, PartitionPlace place);

    int64_t Size() const override;
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override;
    std::optional<bool> InMemory(int64_t pos, int64_t size) override;
    void FetchAhead(int64_t pos, int64_t size) override;
    void SetReadPattern(ReadPattern pattern) override { m_file->SetReadPattern(pattern); }
    int Fd() const override { return m_file->Fd(); }
    int64_t FdOffset() const override { return m_file->FdOffset() + m_place.Offset; }
    const ContainerInfo* Container() const override { return m_file->Container(); }

    const PartitionPlace& Place() const { return m_place; }
    // The length of the whole file, the partition and whatever lies before and after it (of
    // the decompressed bytes, for a compressed image).
    int64_t FileSize() const { return m_file->Size(); }
    // The whole file the partition lies in.
    BlockSource& File() { return *m_file; }

private:
    std::unique_ptr<BlockSource> m_file;
    PartitionPlace m_place;
};

// Opens the image file (see FileSource::Open), decoding a compressed image (see OpenContainer)
// on the way, and finds its game partition.
std::unique_ptr<PartitionSource> OpenImage(const std::filesystem::path& path);
// The same over a source already open (images in memory), compressed or not.
std::unique_ptr<PartitionSource> OpenImage(std::unique_ptr<BlockSource> file);

}  // namespace pelta::image
