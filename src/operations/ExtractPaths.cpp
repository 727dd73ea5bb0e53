/*
 * Turns names and paths from an image into places below the extraction root, and keeps the folders
 * on the way open. LocalName checks one entry's name and converts it, while ExtractRootOf
 * normalises the root against which WorkFolderInRoot measures a work folder. FolderChain::Open
 * walks that relative path one step at a time, starting from the descriptors left by the call
 * before. The root must be passed in normalised form, since the comparison is purely textual.
 */
#include "operations/ExtractPaths.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "base/SystemError.h"
#include "image/Names.h"

namespace pelta::operations {
namespace {

// A step of the way that is a link or a file is named as such rather than by the system's
// "Too many levels of symbolic links".
[[noreturn]] void ThrowOpenFolder(const std::filesystem::path& folder, int err) {
    if (err == ELOOP || err == ENOTDIR)
        throw base::SystemError("open folder", folder, err,
                                "it is not a folder (symbolic links are not followed)");
    throw base::SystemError("open folder", folder, err);
}

}  // namespace

std::string LocalName(const image::DirEntry& entry) {
    // A length outside the array is brought back into it, so the view below never reaches past the
    // name's storage.
    const int32_t length =
        std::clamp<int32_t>(entry.NameLength, 0, static_cast<int32_t>(entry.Name.size()) - 1);
    const std::string_view raw(entry.Name.data(), static_cast<size_t>(length));
    // The walk refuses such names as it reads a table; this guards entries from anywhere else
    // by the very same rule.
    if (const std::optional<image::NameFault> fault = image::FindNameFault(raw)) {
        throw DamagedImage(fmt::format("Refused the entry name \"{}\": it {}",
                                       base::PrintableCp1252(raw), fault->Why));
    }
    return base::Cp1252ToUtf8(raw);
}

std::filesystem::path ExtractRootOf(const std::filesystem::path& destination) {
    std::filesystem::path root = destination.lexically_normal();
    // "/out/games/" has an empty last component and becomes "/out/games"; "/" has no relative part
    // and stays as it is.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

std::filesystem::path WorkFolderInRoot(const std::filesystem::path& root,
                                       const std::filesystem::path& workFolder) {
    const std::filesystem::path relative = workFolder.lexically_normal().lexically_relative(root);
    // With root "/out", "/out/../etc" normalises to "/etc" and gives "../etc", which is refused.
    // The root itself gives ".", which Open skips.
    if (relative.empty() || *relative.begin() == "..") {
        throw Error(fmt::format("The work folder {} lies outside the extraction folder {}",
                                workFolder.string(), root.string()));
    }
    return relative;
}

int FolderChain::Open(const std::filesystem::path& root, const std::filesystem::path& workFolder) {
    std::vector<OpenFolder>& chain = m_chain;
    if (!chain.empty() && chain.back().Path == workFolder) return chain.back().Fd.Get();

    // Checked before the chain is touched, so a refused folder leaves the open ones as they were.
    const std::filesystem::path relative = WorkFolderInRoot(root, workFolder);
    if (chain.empty() || chain.front().Path != root) {
        chain.clear();
        base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.IsOpen()) throw base::SystemError("open folder", root, errno);
        chain.push_back({root, std::move(dir)});
    }
    // Keep what is already open along the way, open the rest.
    size_t level = 1;
    std::filesystem::path reached = root;
    for (const std::filesystem::path& step : relative) {
        if (step == "." || step.empty()) continue;
        reached /= step;
        if (level < chain.size() && chain[level].Path == reached) {
            ++level;
            continue;
        }
        // From /out/a/b to /out/a/c, "a" is kept, "b" is closed here and "c" is opened relative to
        // "a".
        chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(level), chain.end());
        // O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH alone, a symbolic link would itself
        // be opened instead of failing.
        base::UniqueFd next(::openat(chain.back().Fd.Get(), step.c_str(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.IsOpen()) ThrowOpenFolder(reached, errno);
        chain.push_back({reached, std::move(next)});
        ++level;
    }
    // Going up from /out/a/b to /out/a opens nothing, so "b" is still last until this drops it.
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(level), chain.end());
    return chain.back().Fd.Get();
}

}  // namespace pelta::operations
