#pragma once

#include <filesystem>
#include <string>

#include "image/DirEntry.h"
#include "image/UniqueFd.h"

namespace pelta::operations {

// The local name of an entry: its Windows-1252 name in UTF-8, fit to be one path component.
// Throws pelta::DamagedImage for a name that is empty, "." or "..", or holds '/', '\' or NUL.
std::string LocalName(const image::DirEntry& entry);

// The extraction root, normalised and without a trailing separator.
std::filesystem::path ExtractRootOf(const std::filesystem::path& destination);

// workFolder relative to the (normalised) root; throws pelta::Error when it lies outside it.
std::filesystem::path WorkFolderInRoot(const std::filesystem::path& root,
                                       const std::filesystem::path& workFolder);

// Opens workFolder as a descriptor: the root as it is, then every step below it without
// following a symbolic link, so nothing reached through it lies outside the root.
// Throws pelta::Error naming the folder and the system's reason.
image::UniqueFd OpenWorkFolder(const std::filesystem::path& root,
                               const std::filesystem::path& workFolder);

}  // namespace pelta::operations
