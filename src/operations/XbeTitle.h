#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "image/BlockSource.h"
#include "image/DirEntry.h"

namespace pelta::operations {

// The title field holds 40 UTF-16 code units.
inline constexpr size_t kMaxTitleUnits = 40;

// True for DEFAULT.XBE in any case of the letters a to z (the name as the image stores it).
bool IsDefaultXbe(std::string_view rawName);

// A UTF-8 title as the field stores it. Throws pelta::Error, saying why, for text that is not
// UTF-8 or needs more than 40 code units.
std::u16string EncodeXbeTitle(std::string_view utf8);

// Reads the title of the XBE that the entry describes, straight from the image, as UTF-8: the
// field's UTF-16 units with every zero unit dropped (an unpaired surrogate becomes U+FFFD).
std::string ReadXbeTitle(image::BlockSource& image, const image::DirEntry& entry);

// Writes the UTF-8 title into the XBE open as fd (readable and writable) through that very
// descriptor, so that nothing planted at its name meanwhile can receive the bytes. A file whose
// title field would lie past its end is left unchanged. Throws pelta::Error for a title that
// EncodeXbeTitle refuses and for a write that fails, naming shownPath.
void WriteXbeTitle(int fd, std::string_view title, const std::filesystem::path& shownPath);

// The same for the regular file at path, opened without following a symbolic link; a file that
// cannot be opened is left alone.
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
