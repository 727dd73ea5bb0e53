#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "image/BlockSource.h"

namespace pelta::image {

// Whether bytes starting with these four are a compressed image this program reads.
bool IsContainerMagic(std::string_view first4);

// Opens an image file as the source of its plain bytes: a CCI, CSO or ZSO image (told by its
// first bytes, whatever its name) decoded on the way, with the other slices of its split set
// (Name.1.cci, Name.2.cci, ...; Name.1.cso, Name.2.cso, ...) opened from whichever one is
// named; any other file as it is. Throws pelta::DamagedImage naming the file and the block
// for a compressed image whose header, index or slices cannot be right, and pelta::Error when
// a file cannot be opened (see FileSource::Open).
std::unique_ptr<BlockSource> OpenContainer(const std::filesystem::path& path);
// The same over a source already open (one slice, in memory for tests and fuzzing); name
// stands for the file in messages.
std::unique_ptr<BlockSource> OpenContainer(std::unique_ptr<BlockSource> file,
                                           const std::filesystem::path& name = "image");

}  // namespace pelta::image
