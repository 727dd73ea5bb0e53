#include "operations/ExtractPaths.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/core.h>

#include "image/Cp1252.h"
#include "image/Error.h"

namespace pelta::operations {
namespace {

// The raw name as the user can read it in a message: control bytes written as \xNN.
std::string Printable(std::string_view raw) {
    std::string shown;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += fmt::format("\\x{:02X}", byte);
        } else {
            shown += image::Cp1252ToUtf8(std::string_view(&c, 1));
        }
    }
    return shown;
}

std::string Reason(int err) {
    if (err == ELOOP || err == ENOTDIR)
        return "it is not a folder (symbolic links are not followed)";
    return std::strerror(err);
}

}  // namespace

std::string LocalName(const image::DirEntry& entry) {
    const int32_t length =
        std::clamp<int32_t>(entry.NameLength, 0, static_cast<int32_t>(entry.Name.size()) - 1);
    const std::string_view raw(entry.Name.data(), static_cast<size_t>(length));
    const bool unsafe = raw.empty() || raw == "." || raw == ".." ||
                        raw.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe) {
        throw DamagedImage(
            fmt::format("Refused the entry name \"{}\": a name must not be empty, \".\" or \"..\", "
                        "nor hold \"/\", \"\\\" or a "
                        "NUL byte",
                        Printable(raw)));
    }
    return image::Cp1252ToUtf8(raw);
}

std::filesystem::path ExtractRootOf(const Session& session) {
    std::filesystem::path root = session.ExtractRootFolder().lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

std::filesystem::path WorkFolderInRoot(const Session& session) {
    const std::filesystem::path root = ExtractRootOf(session);
    const std::filesystem::path relative =
        session.WorkFolder.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        throw Error(fmt::format("The work folder {} lies outside the extraction folder {}",
                                session.WorkFolder.string(), root.string()));
    }
    return relative;
}

int WorkFolderFd(Session& session) {
    std::vector<Session::OpenFolder>& chain = session.OpenFolders;
    if (!chain.empty() && chain.back().Path == session.WorkFolder) return chain.back().Fd.Get();

    const std::filesystem::path root = ExtractRootOf(session);
    const std::filesystem::path relative = WorkFolderInRoot(session);
    if (chain.empty() || chain.front().Path != root) {
        chain.clear();
        image::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.IsOpen()) {
            throw Error(
                fmt::format("Cannot open folder {}: {}", root.string(), std::strerror(errno)));
        }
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
        chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(level), chain.end());
        image::UniqueFd next(::openat(chain.back().Fd.Get(), step.c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.IsOpen())
            throw Error(fmt::format("Cannot open folder {}: {}", reached.string(), Reason(errno)));
        chain.push_back({reached, std::move(next)});
        ++level;
    }
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(level), chain.end());
    return chain.back().Fd.Get();
}

void CloseWorkFolders(Session& session) {
    session.OpenFolders.clear();
}

}  // namespace pelta::operations
