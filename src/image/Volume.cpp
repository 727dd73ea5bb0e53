/*
 * Reads the volume descriptor's fields at fixed offsets from byte 0 of the source, which therefore
 * has to start at the game partition. The helpers fill their buffers before reading and ignore the
 * count read, so a short read shows as a failed match or as zero bytes, not as an error.
 */
#include "image/Volume.h"

#include <array>
#include <cstring>

#include "image/DiskLayout.h"

namespace pelta::image {

namespace {

bool ReadIdentifierMatches(BlockSource& image, int64_t pos) {
    // Spaces first: a read cut short by the end of the file leaves them and fails the match.
    std::array<std::byte, kIdentifierSize> id;
    id.fill(std::byte{' '});
    image.ReadAt(pos, id);
    return std::memcmp(id.data(), kVolumeIdentifier.data(), kIdentifierSize) == 0;
}

uint32_t ReadLe32At(BlockSource& image, int64_t pos) {
    std::array<std::byte, 4> b{};
    image.ReadAt(pos, b);
    return LoadLe32(b.data());
}

}  // namespace

VolumeInfo CheckVolume(BlockSource& image) {
    VolumeInfo info;
    info.Size = image.Size();
    info.SizeOk = info.Size > kMinimumImageSize;
    // Each early return leaves the later fields at their defaults, so false or 0 there can also
    // mean "not looked at".
    if (!info.SizeOk) return info;

    info.HeaderOk = ReadIdentifierMatches(image, kDescriptorOffset);
    if (!info.HeaderOk) return info;

    info.RootSector = ReadLe32At(image, kDescriptorOffset + kDescriptorRootSector);
    info.RootSize = ReadLe32At(image, kDescriptorOffset + kDescriptorRootSize);
    info.TailOk = ReadIdentifierMatches(image, kDescriptorOffset + kDescriptorTail);
    return info;
}

RootLocation ReadRootLocation(BlockSource& image) {
    return {ReadLe32At(image, kDescriptorOffset + kDescriptorRootSector),
            ReadLe32At(image, kDescriptorOffset + kDescriptorRootSize)};
}

uint64_t ReadVolumeTime(BlockSource& image) {
    std::array<std::byte, 8> b{};
    image.ReadAt(kDescriptorOffset + kDescriptorTime, b);
    // The low half comes first, and both are widened before the shift: 01 00 00 00 02 00 00 00
    // gives 1 + 2 * 2^32 = 8589934593.
    return uint64_t{LoadLe32(b.data())} | (uint64_t{LoadLe32(b.data() + 4)} << 32);
}

}  // namespace pelta::image
