#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/ContainerInfo.h"
#include "image/Partition.h"
#include "operations/DigestPass.h"
#include "operations/Digests.h"

namespace pelta::operations {

// One file of the image with its digests (no MD5: comparing two releases needs no third).
struct FileDigest {
    std::string Path;  // raw 8-bit names joined with '/', in walk order
    int64_t Size = 0;
    uint32_t Crc32 = 0;
    Sha1Digest Sha1{};
};

struct ImageHashes {
    // The image as disc databases list it: the file as it lies on the disk, or for a
    // compressed image (whose stored bytes change with the tool and its level, and which may
    // be split) the image it decompresses to.
    int64_t FileSize = 0;
    Digests File;
    // What a compressed image is stored as; none for a file read as it is.
    std::optional<image::ContainerInfo> Container;
    // The game partition: found when a place holds the volume descriptor's header identifier.
    bool PartitionFound = false;
    image::PartitionPlace Partition;
    int64_t PartitionSize = 0;
    Digests Game;
    // With HashOptions::Files: every file of the image.
    std::vector<FileDigest> Files;

    // A trimmed image holds only the game partition, so it cannot be a whole disc's dump.
    bool Trimmed() const { return PartitionFound && Partition.Offset == 0; }
};

struct HashOptions : DigestOptions {
    // Also each file's CRC32 and SHA-1 (the image must have the size and header of an xISO).
    bool Files = false;
};

// The digests of an image file and of its game partition from one read of the file, then with
// Files those of each file in walk order. Progress counts the file and then the files' bytes.
// std::nullopt when Stop asked for the end. Throws pelta::Error when the image cannot be
// opened or read, pelta::DamagedImage when its tables cannot be walked or a file's data lies
// past its end.
std::optional<ImageHashes> HashImage(const std::filesystem::path& path, const HashOptions& options);

}  // namespace pelta::operations
