#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "image/BlockSource.h"
#include "image/DirEntry.h"

namespace pelta::operations {

// True for DEFAULT.XBE in any case of the letters a to z (the name as the image stores it).
bool IsDefaultXbe(std::string_view rawName);

// Reads the title of the XBE that the entry describes, straight from the image (raw 8-bit).
std::string ReadXbeTitle(image::BlockSource& image, const image::DirEntry& entry);

// Writes title (8-bit bytes, at most 40) into the local XBE copy at path. A file that cannot
// be opened, or whose title field would lie past its end, is left unchanged; a write that
// fails throws pelta::Error naming the file.
void WriteXbeTitle(const std::filesystem::path& path, std::string_view title);

// Where the title field of the XBE that the entry describes lies (from the file's first byte),
// and the bytes that put title there: WriteXbeTitle's change, for a file sent straight from the
// image. None when the file is too small to hold the field (it is then sent unchanged).
struct TitlePatch {
    int64_t Offset = 0;
    std::string Bytes;
};
std::optional<TitlePatch> XbeTitlePatch(image::BlockSource& image, const image::DirEntry& entry,
                                        std::string_view title);

}  // namespace pelta::operations
