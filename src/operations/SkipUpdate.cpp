/*
 * Recognises the update folder at the root and measures it in three places: an open image, a tree
 * read for packing and a folder on the host. The image and the host folder are only read, while
 * the tree loses the folder. The two name tests are shared, so a walk filter and the tree agree on
 * what counts as the update.
 */
#include "operations/SkipUpdate.h"

#include <algorithm>
#include <system_error>

#include "base/Cp1252.h"
#include "image/ImagePath.h"
#include "image/Names.h"

namespace pelta::operations {
namespace {

// Adds node and everything below it. A folder holding two files of 10 and 20 bytes and an empty
// subfolder gives Files 2, Folders 2, Bytes 30. A negative SourceOffset means the file's bytes lie
// in Data, so their size is taken from there.
void Count(const pack::TreeNode& node, SkippedFolder& into) {
    if (!node.Folder) {
        ++into.Files;
        into.Bytes +=
            node.SourceOffset >= 0 ? node.SourceSize : static_cast<int64_t>(node.Data.size());
        return;
    }
    ++into.Folders;
    for (const pack::TreeNode& child : node.Children) Count(child, into);
}

}  // namespace

bool IsSystemUpdateName(std::string_view rawName) {
    return image::SameName(rawName, kSystemUpdateFolder);
}

bool IsSystemUpdate(const image::WalkStep& step) {
    return step.Depth() == 0 && step.Entry().IsFolder() &&
           IsSystemUpdateName(step.Entry().RawName());
}

std::optional<SkippedFolder> FindSystemUpdate(image::BlockSource& image) {
    const image::ImagePath path{kSystemUpdateFolder};
    const std::optional<std::vector<image::DirEntry>> found = path.LookUp(image);
    if (!found || found->empty() || !found->back().IsFolder()) return std::nullopt;
    const image::Selection below = image::ResolvePaths(image, {path}, "");
    return SkippedFolder{base::Cp1252ToUtf8(found->back().RawName()), below.Files, below.Folders,
                         below.Bytes};
}

std::optional<SkippedFolder> TakeSystemUpdate(pack::TreeNode& root) {
    auto& children = root.Children;
    const auto it = std::find_if(children.begin(), children.end(), [](const pack::TreeNode& c) {
        return c.Folder && IsSystemUpdateName(c.Name);
    });
    if (it == children.end()) return std::nullopt;
    // Name and contents are taken before the erase, which destroys the node.
    SkippedFolder skipped{base::Cp1252ToUtf8(it->Name)};
    Count(*it, skipped);
    children.erase(it);
    return skipped;
}

SkippedFolder CountHostFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    SkippedFolder skipped{folder.filename().string(), 0, 1, 0};
    std::error_code ec;
    // An error opening or advancing ends the loop, and what was counted so far is returned.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Links are not followed: a link counts neither as a file nor as a folder.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            ++skipped.Folders;
        } else if (fs::is_regular_file(status)) {
            ++skipped.Files;
            const uintmax_t size = it->file_size(ec);
            if (!ec) skipped.Bytes += static_cast<int64_t>(size);
            ec.clear();
        }
    }
    return skipped;
}

}  // namespace pelta::operations
