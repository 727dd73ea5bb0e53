#pragma once

#include <filesystem>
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

}  // namespace pelta::operations
