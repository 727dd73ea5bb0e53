#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pelta::image {

inline constexpr int64_t kSectorSize = 2048;
inline constexpr int kMaxDepth = 256;
// Bytes from a table's start that a 16-bit link, in units of 4 bytes, can name.
inline constexpr uint64_t kTableReach = uint64_t{65536} * 4;

// Attribute bytes as images hold them. A folder is exactly kFolderAttribute, or that and
// read-only; a file whose attributes are exactly kNormalAttribute is counted apart by the scan.
inline constexpr int32_t kReadOnlyAttribute = 0x01;
inline constexpr int32_t kFolderAttribute = 0x10;
inline constexpr int32_t kArchiveAttribute = 0x20;
inline constexpr int32_t kNormalAttribute = 0x80;

// In-memory copy of one directory entry. The on-disk layout lives in DiskLayout.h.
struct DirEntry {
    int32_t LeftOffset = 0;
    int32_t RightOffset = 0;
    int64_t StartSector = 0;
    int64_t FileSize = 0;
    int32_t Attributes = 0;
    int32_t NameLength = 0;
    std::array<char, 256> Name{};  // zero-filled, then NameLength raw 8-bit bytes
    // Where the entry was found: the first sector of its directory table and its byte offset
    // in that table.
    int64_t TableSector = 0;
    int32_t TableOffset = 0;

    // A number no other entry of the image has (a mount's inode number, a tree view's key):
    // offsets lie below the 256 KiB a 16-bit link reaches.
    uint64_t Key() const {
        return static_cast<uint64_t>(TableSector) * kTableReach +
               static_cast<uint64_t>(TableOffset);
    }

    // The raw name bytes as the image stores them (Windows-1252), up to the first zero byte.
    std::string_view RawName() const {
        return {Name.data(), std::char_traits<char>::length(Name.data())};
    }
    bool IsFolder() const {
        return Attributes == kFolderAttribute ||
               Attributes == (kFolderAttribute | kReadOnlyAttribute);
    }
};

}  // namespace pelta::image
