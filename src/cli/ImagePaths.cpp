/*
 * Splits the paths a user names inside an image into folder names and compares them with the steps
 * of a walk over that image. ResolvePaths walks the image once, adds up what the paths cover and
 * throws if one of them was not met; Selected answers for a single step. Both rest on RelationOf.
 */
#include "cli/ImagePaths.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "image/Names.h"
#include "image/Walk.h"

namespace pelta::cli {
namespace {

class Resolver : public image::WalkActions {
public:
    // Keeps a reference to paths, so the vector must outlive the resolver.
    explicit Resolver(const std::vector<ImagePath>& paths)
        : m_paths(paths), m_found(paths.size(), false) {}

    void Folder(const image::WalkStep& s) override { Visit(s, true); }
    void File(const image::WalkStep& s) override { Visit(s, false); }

    const Selection& Figures() const { return m_figures; }
    // The first path not met, or null.
    const ImagePath* Missing() const {
        for (size_t i = 0; i < m_paths.size(); ++i) {
            // The root counts as present even if no step of the walk matched it.
            if (!m_found[i] && !m_paths[i].IsRoot()) return &m_paths[i];
        }
        return nullptr;
    }

private:
    void Visit(const image::WalkStep& s, bool folder) {
        bool below = false;
        // Goes on after a match, since each path needs its own mark: with "a" and "a/b", the step
        // a/b marks the second and lies below the first, yet is counted once.
        for (size_t i = 0; i < m_paths.size(); ++i) {
            const ImagePath::Relation r = m_paths[i].RelationOf(s);
            if (r == ImagePath::Relation::Same) m_found[i] = true;
            below = below || r == ImagePath::Relation::Same || r == ImagePath::Relation::Below;
        }
        // Folders that merely lead to a path are not counted.
        if (!below) return;
        if (folder) {
            ++m_figures.Folders;
        } else {
            ++m_figures.Files;
            m_figures.Bytes += s.Entry().FileSize;
        }
    }

    const std::vector<ImagePath>& m_paths;
    std::vector<bool> m_found;
    Selection m_figures;
};

}  // namespace

ImagePath::ImagePath(std::string_view utf8) : m_text(utf8) {
    size_t start = 0;
    while (start <= utf8.size()) {
        const size_t end = std::min(utf8.find('/', start), utf8.size());
        // Empty parts are dropped: "/a//b/" gives a and b, and "" or "/" gives no names.
        if (end > start) m_names.emplace_back(utf8.substr(start, end - start));
        start = end + 1;
    }
}

// For the path a/b, the step a is Above, a/b Same, a/b/c Below and a/c Unrelated. A path without
// names has every deeper step Below it.
ImagePath::Relation ImagePath::RelationOf(const image::WalkStep& step) const {
    const size_t depth = step.Path.size();  // names from the root down
    const size_t common = std::min(depth, m_names.size());
    for (size_t d = 0; d < common; ++d) {
        if (!image::SameName(base::Cp1252ToUtf8(step.Path[d].RawName()), m_names[d]))
            return Relation::Unrelated;
    }
    if (depth < m_names.size()) return Relation::Above;
    return depth == m_names.size() ? Relation::Same : Relation::Below;
}

bool Selected(const image::WalkStep& step, const std::vector<ImagePath>& paths) {
    const bool folder = step.Entry().IsFolder();
    return std::any_of(paths.begin(), paths.end(), [&](const ImagePath& path) {
        const ImagePath::Relation r = path.RelationOf(step);
        // A folder on the way to a path is selected too, but a file there is not.
        return r == ImagePath::Relation::Same || r == ImagePath::Relation::Below ||
               (folder && r == ImagePath::Relation::Above);
    });
}

Selection ResolvePaths(image::BlockSource& source, const std::vector<ImagePath>& paths,
                       std::string_view imageName) {
    Resolver resolver(paths);
    image::Walk(source, resolver);
    if (const ImagePath* missing = resolver.Missing())
        throw Error(fmt::format("\"{}\" is not in {}", missing->Text(), imageName));
    return resolver.Figures();
}

}  // namespace pelta::cli
