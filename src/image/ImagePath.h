#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/BlockSource.h"
#include "image/DirEntry.h"
#include "image/Walk.h"

namespace pelta::image {

// A name typed as UTF-8 as the image would hold it (Windows-1252), or nullopt when one of its
// characters has no Windows-1252 form (or it is not UTF-8), so that no entry can have it.
std::optional<std::string> StoredName(std::string_view utf8);

// A path inside an image as typed (UTF-8): names split at '/', empty names dropped, so "" and
// "/" are the root. Names match as the console looks them up: a to z in either case.
class ImagePath {
public:
    explicit ImagePath(std::string_view utf8);
    const std::string& Text() const { return m_text; }
    bool IsRoot() const { return m_names.empty(); }

    enum class Relation { Unrelated, Above, Same, Below };
    // Where the entry at the end of path (the entries from the root down) lies from this path:
    // a folder above it, the entry itself, somewhere below it, or elsewhere.
    Relation RelationOf(std::span<const DirEntry> path) const;

    // The entries from the root down to this path's last name, each found in its folder's table
    // by the console's comparison: only the tables on the way are read, one a level. Empty for
    // the root; nullopt when a name is not there, or a name on the way is a file. Throws
    // pelta::DamagedImage for a table on the way that cannot be read safely.
    std::optional<std::vector<DirEntry>> LookUp(BlockSource& image) const;

private:
    std::string m_text;
    std::vector<std::string> m_names;  // as the image would hold them (Windows-1252)
    // A name has no Windows-1252 form, so no entry can have it.
    bool m_unstorable = false;
};

// What a set of paths takes of an image: the files and folders at or below them.
struct Selection {
    int64_t Files = 0;
    int64_t Folders = 0;
    int64_t Bytes = 0;
};

// Whether an extraction of paths unpacks the walk's entry: entries at or below a path, and the
// folders above one.
bool Selected(const WalkStep& step, const std::vector<ImagePath>& paths);

// Looks paths up and counts what they take, walking only below the folders they name. Throws
// pelta::Error naming the first path that is not in the image (imageName says which image),
// and pelta::DamagedImage for tables that cannot be read.
Selection ResolvePaths(BlockSource& image, const std::vector<ImagePath>& paths,
                       std::string_view imageName);

}  // namespace pelta::image
