#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace pelta::testing {

// Helpers for patching images built by the image writer into damaged or unusual forms.

// Byte position of the directory entry whose name is exactly name (names must be unique in
// the image, and must not occur in file data).
inline size_t FindEntry(const std::vector<std::byte>& image, std::string_view name) {
    const auto* begin = reinterpret_cast<const char*>(image.data());
    std::string_view all(begin, image.size());
    for (size_t at = all.find(name); at != std::string_view::npos; at = all.find(name, at + 1)) {
        if (at >= 14 && static_cast<unsigned char>(all[at - 1]) == name.size() && at % 4 == 2)
            return at - 14;
    }
    throw std::runtime_error("no entry named " + std::string(name));
}

inline void PutLe16(std::vector<std::byte>& image, size_t at, uint16_t v) {
    image.at(at) = std::byte(v & 0xFF);
    image.at(at + 1) = std::byte(v >> 8);
}

inline void PutLe32(std::vector<std::byte>& image, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) image.at(at + i) = std::byte((v >> (8 * i)) & 0xFF);
}

inline uint32_t GetLe32(const std::vector<std::byte>& image, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= std::to_integer<uint32_t>(image.at(at + i)) << (8 * i);
    return v;
}

// Turns the entry's absent children (offset 0) into the other form of "no child", 0xFFFF.
inline void NoChildAsSentinel(std::vector<std::byte>& image, size_t entry) {
    for (size_t link : {entry, entry + 2}) {
        if ((GetLe32(image, link) & 0xFFFF) == 0) PutLe16(image, link, 0xFFFF);
    }
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Descriptor fields of an image at sector 32.
inline constexpr size_t kRootSectorAt = 65536 + 20;
inline constexpr size_t kRootSizeAt = 65536 + 24;

}  // namespace pelta::testing
