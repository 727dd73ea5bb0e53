#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/BlockSource.h"
#include "image/Walk.h"

namespace pelta::cli {

// A path inside an image as typed (UTF-8): names split at '/', empty names dropped, so "" and
// "/" are the root. Names match as the console looks them up: a to z in either case.
class ImagePath {
public:
    explicit ImagePath(std::string_view utf8);
    const std::string& Text() const { return m_text; }
    bool IsRoot() const { return m_names.empty(); }

    enum class Relation { Unrelated, Above, Same, Below };
    // Where the walk's entry lies from this path: a folder above it, the entry itself,
    // somewhere below it, or elsewhere.
    Relation RelationOf(const image::WalkStep& step) const;

private:
    std::string m_text;
    std::vector<std::string> m_names;  // UTF-8
};

// What a set of paths takes of an image: the files and folders at or below them.
struct Selection {
    int64_t Files = 0;
    int64_t Folders = 0;
    int64_t Bytes = 0;
};

// Whether an extraction of paths unpacks the walk's entry: entries at or below a path, and the
// folders above one.
bool Selected(const image::WalkStep& step, const std::vector<ImagePath>& paths);

// Walks the image once and counts what paths take of it. Throws pelta::Error naming the first
// path that is not in the image (imageName says which image), and pelta::DamagedImage for tables
// that cannot be walked.
Selection ResolvePaths(image::BlockSource& source, const std::vector<ImagePath>& paths,
                       std::string_view imageName);

}  // namespace pelta::cli
