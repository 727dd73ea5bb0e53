#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "image/DirEntry.h"

namespace pelta::operations {

// The local name of an entry: its Windows-1252 name in UTF-8, fit to be one path component.
// Throws pelta::DamagedImage for a name image::FindNameFault refuses.
std::string LocalName(const image::DirEntry& entry);

// The extraction root, normalised and without a trailing separator.
std::filesystem::path ExtractRootOf(const std::filesystem::path& destination);

// workFolder relative to the (normalised) root; throws pelta::Error when it lies outside it.
std::filesystem::path WorkFolderInRoot(const std::filesystem::path& root,
                                       const std::filesystem::path& workFolder);

// The folders from an extraction root down to the work folder, kept open during a run so that
// a folder's files are created without walking their path again.
class FolderChain {
public:
    // workFolder as a descriptor: the root as it is, then every step below it without following
    // a symbolic link, so nothing reached through it lies outside the root. Owned here, valid
    // until the next call or Close. Throws pelta::Error naming the folder and the system's
    // reason.
    int Open(const std::filesystem::path& root, const std::filesystem::path& workFolder);
    void Close() { m_chain.clear(); }

private:
    struct OpenFolder {
        std::filesystem::path Path;
        base::UniqueFd Fd;
    };
    std::vector<OpenFolder> m_chain;
};

}  // namespace pelta::operations
