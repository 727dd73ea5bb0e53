#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "image/BlockSource.h"
#include "image/Walk.h"
#include "pack/ImageWriter.h"

namespace pelta::operations {

// The dashboard update every game disc carries at its root: the console runs it from a disc,
// never from its hard disk, so a copy for the hard disk may leave it out.
inline constexpr std::string_view kSystemUpdateFolder = "$SystemUpdate";

// What a run left out: the folder as the image or the host names it (UTF-8), and what it holds
// (the folder itself counted among the folders).
struct SkippedFolder {
    std::string Name;
    int64_t Files = 0;
    int64_t Folders = 0;
    int64_t Bytes = 0;
};

// Whether a name at the root is the update folder's, a to z in either case, as the console
// compares names. rawName is as the image holds it (Windows-1252).
bool IsSystemUpdateName(std::string_view rawName);
// Whether the walk's step is the update folder (a folder at the root by that name).
bool IsSystemUpdate(const image::WalkStep& step);

// The image's update folder with what it holds, or nothing when it has none. Reads the root's
// table and the tables below the folder only.
std::optional<SkippedFolder> FindSystemUpdate(image::BlockSource& image);

// Takes the update folder out of a tree read from an image.
std::optional<SkippedFolder> TakeSystemUpdate(pack::TreeNode& root);

// What a host folder left out of a pack holds, counted as far as it can be read (what is in it
// is never packed, so nothing in it can refuse the pack).
SkippedFolder CountHostFolder(const std::filesystem::path& folder);

}  // namespace pelta::operations
