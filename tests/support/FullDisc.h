// Full-disc images for tests: an image from the writer placed at a disc generation's offset
// inside a sparse file, behind a made-up start of a video partition. Only the few written
// pieces take disk space, however far apart they lie.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/Partition.h"

namespace pelta::testing {

struct DiscLayoutCase {
    const char* name;
    image::DiscLayout layout;
    int64_t offset;
};

// Where each disc generation holds its game partition, written out here rather than taken
// from the program, so that a wrong offset in the program fails the tests.
inline constexpr int64_t kXgd1At = 405798912;
inline constexpr int64_t kXgd2At = 265879552;
inline constexpr int64_t kXgd3At = 34078720;

inline constexpr std::array<DiscLayoutCase, 4> kDiscLayouts = {{
    {"xiso", image::DiscLayout::Xiso, 0},
    {"xgd1", image::DiscLayout::Xgd1, kXgd1At},
    {"xgd2", image::DiscLayout::Xgd2, kXgd2At},
    {"xgd3", image::DiscLayout::Xgd3, kXgd3At},
}};

struct FullDiscOptions {
    size_t keep = SIZE_MAX;          // bytes of the partition written: fewer cuts the image short
    int64_t tail = 0;                // bytes of (sparse) video partition after the game partition
    std::vector<std::byte> video{};  // the video partition's first bytes; empty: a made-up header
};

// Writes partition at offset into out; offset 0 writes a plain image.
inline void WriteFullDisc(const std::filesystem::path& out, std::span<const std::byte> partition,
                          int64_t offset, const FullDiscOptions& options = {}) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + out.string());
    auto put = [&](const void* data, size_t size, int64_t at) {
        if (::pwrite(fd, data, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + out.string());
        }
    };
    if (offset > 0 && !options.video.empty()) {
        put(options.video.data(), options.video.size(), 0);
    } else if (offset > 0) {
        // What a DVD-video file system starts with: a volume descriptor at sector 16.
        const char video[] =
            "\x01"
            "CD001\x01\x00VIDEO PARTITION";
        put(video, sizeof video - 1, 16 * 2048);
    }
    const size_t keep = std::min(options.keep, partition.size());
    if (keep > 0) put(partition.data(), keep, offset);
    const int64_t end = offset + static_cast<int64_t>(keep) + options.tail;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(end)) == 0;
    if (::close(fd) != 0 || !sized) throw std::runtime_error("cannot finish " + out.string());
}

}  // namespace pelta::testing
