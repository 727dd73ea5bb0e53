/*
 * Gives the places of the volume descriptor's fields and turns directory entry headers into plain
 * values and back. Bytes are handled one at a time, so neither the host's byte order nor the
 * buffer's alignment matters. ParseEntryHeader and StoreEntryHeader use the same offsets and must
 * change together, while IsEmptySlot judges the raw bytes.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelta::image {

// The volume descriptor: the sector that starts at byte 65536.
inline constexpr std::string_view kVolumeIdentifier = "MICROSOFT*XBOX*MEDIA";
inline constexpr size_t kIdentifierSize = 20;
inline constexpr int64_t kDescriptorSector = 32;
// Offsets from the start of the descriptor's sector. The root's sector number directly follows the
// 20-byte identifier, and the tail ends at 2028 + 20 = 2048, the sector's end (65536 / 32).
inline constexpr int64_t kDescriptorRootSector = 20;  // 4 bytes
inline constexpr int64_t kDescriptorRootSize = 24;    // 4 bytes
inline constexpr int64_t kDescriptorTime = 28;        // 8 bytes
inline constexpr int64_t kDescriptorTail = 2028;      // 20 bytes

// One directory entry as a table stores it, little-endian, at a 4-byte-aligned offset.
inline constexpr size_t kEntryHeaderSize = 14;
inline constexpr size_t kMaxNameLength = 255;
inline constexpr uint16_t kNoChild = 0;
inline constexpr uint16_t kPaddingChild = 0xFFFF;
inline constexpr std::byte kTablePadding{0xFF};

// Usually 16 bytes in memory because of padding, against 14 on disk, so it is filled field by
// field and not copied whole.
struct DiskEntryHeader {
    uint16_t Left = 0;  // in units of 4 bytes from the table's start
    uint16_t Right = 0;
    uint32_t StartSector = 0;
    uint32_t Size = 0;
    uint8_t Attributes = 0;
    uint8_t NameLength = 0;
};

inline uint16_t LoadLe16(const std::byte* p) {
    return static_cast<uint16_t>(std::to_integer<uint16_t>(p[0]) |
                                 (std::to_integer<uint16_t>(p[1]) << 8));
}
inline uint32_t LoadLe32(const std::byte* p) {
    // Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more
    // cannot overflow a signed int.
    return std::to_integer<uint32_t>(p[0]) | (std::to_integer<uint32_t>(p[1]) << 8) |
           (std::to_integer<uint32_t>(p[2]) << 16) | (std::to_integer<uint32_t>(p[3]) << 24);
}
inline void StoreLe16(std::byte* p, uint16_t v) {
    p[0] = std::byte(v & 0xFF);
    p[1] = std::byte(v >> 8);
}
inline void StoreLe32(std::byte* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (8 * i)) & 0xFF);
}

inline DiskEntryHeader ParseEntryHeader(std::span<const std::byte, kEntryHeaderSize> b) {
    DiskEntryHeader h;
    h.Left = LoadLe16(&b[0]);
    h.Right = LoadLe16(&b[2]);
    h.StartSector = LoadLe32(&b[4]);
    h.Size = LoadLe32(&b[8]);
    h.Attributes = std::to_integer<uint8_t>(b[12]);
    h.NameLength = std::to_integer<uint8_t>(b[13]);
    return h;
}

inline void StoreEntryHeader(std::span<std::byte, kEntryHeaderSize> b, const DiskEntryHeader& h) {
    StoreLe16(&b[0], h.Left);
    StoreLe16(&b[2], h.Right);
    StoreLe32(&b[4], h.StartSector);
    StoreLe32(&b[8], h.Size);
    b[12] = std::byte(h.Attributes);
    b[13] = std::byte(h.NameLength);
}

// Packing tools fill unused table space with 0xFF; some leave zeros. Neither is an entry.
inline bool IsEmptySlot(std::span<const std::byte, kEntryHeaderSize> b) {
    // One differing byte clears a flag for good, so a mix of 0xFF and zeros counts as an entry.
    bool allFf = true;
    bool allZero = true;
    for (std::byte x : b) {
        allFf = allFf && x == std::byte{0xFF};
        allZero = allZero && x == std::byte{0};
    }
    return allFf || allZero;
}

}  // namespace pelta::image
