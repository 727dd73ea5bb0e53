/*
 * Splits typed paths into stored names, finds them in an image and counts what they take. LookUp
 * reads one table per level from the root. ResolvePaths runs it for every path first, then drops
 * paths covered by others and walks the rest, with Counter adding to one Selection. Selected needs
 * no lookup: it compares a walk's entries with the typed names through RelationOf.
 */
#include "image/ImagePath.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "image/Directory.h"
#include "image/Names.h"

namespace pelta::image {
namespace {

// Counts every entry it is handed.
class Counter : public WalkActions {
public:
    explicit Counter(Selection& figures) : m_figures(figures) {}
    void Folder(const WalkStep&) override { ++m_figures.Folders; }
    void File(const WalkStep& step) override {
        ++m_figures.Files;
        m_figures.Bytes += step.Entry().FileSize;
    }

private:
    Selection& m_figures;
};

// Whether the entries of inner start with those of outer: inner lies at or below outer.
bool AtOrBelow(std::span<const DirEntry> inner, std::span<const DirEntry> outer) {
    // The size test comes first because std::equal reads outer.size() elements of inner. An empty
    // outer, the root, has everything at or below it.
    return outer.size() <= inner.size() &&
           std::equal(outer.begin(), outer.end(), inner.begin(),
                      [](const DirEntry& a, const DirEntry& b) { return a.Key() == b.Key(); });
}

}  // namespace

// A character without a Windows-1252 form converts to '?' and so comes back changed.
std::optional<std::string> StoredName(std::string_view utf8) {
    std::string raw = base::Utf8ToCp1252(utf8);
    if (base::Cp1252ToUtf8(raw) != utf8) return std::nullopt;
    return raw;
}

ImagePath::ImagePath(std::string_view utf8) : m_text(utf8) {
    size_t start = 0;
    while (start <= utf8.size()) {
        const size_t end = std::min(utf8.find('/', start), utf8.size());
        // Empty pieces are skipped: "/a//b" gives a and b.
        if (end > start) {
            std::optional<std::string> raw = StoredName(utf8.substr(start, end - start));
            // One bad name marks the whole path. An empty string keeps its place, so the path does
            // not pass for the root or a shorter one.
            m_unstorable = m_unstorable || !raw;
            m_names.push_back(raw.value_or(std::string()));
        }
        start = end + 1;
    }
}

ImagePath::Relation ImagePath::RelationOf(std::span<const DirEntry> path) const {
    const size_t depth = path.size();
    const size_t common = std::min(depth, m_names.size());
    for (size_t d = 0; d < common; ++d) {
        if (m_unstorable || !SameName(path[d].RawName(), m_names[d])) return Relation::Unrelated;
    }
    // All names compared so far match, so depth alone decides: for the path a/b, the entry a is
    // Above and a/b/c is Below.
    if (depth < m_names.size()) return Relation::Above;
    return depth == m_names.size() ? Relation::Same : Relation::Below;
}

std::optional<std::vector<DirEntry>> ImagePath::LookUp(BlockSource& image) const {
    if (m_unstorable) return std::nullopt;
    std::vector<DirEntry> path;
    if (m_names.empty()) return path;
    DirectoryReader reader(image);
    TableOwners owners;
    Directory table = reader.ReadRoot();
    owners.Claim(table, nullptr);
    for (const std::string& name : m_names) {
        if (!path.empty()) {
            const DirEntry& folder = path.back();
            // Only a name on the way must be a folder; the last one is never entered, so it may be
            // a file.
            if (!folder.IsFolder()) return std::nullopt;
            // path already holds this folder, so a folder directly in the root has depth 0.
            owners.CheckFolder(folder, static_cast<int32_t>(path.size()) - 1);
            table = reader.Read(folder);
            owners.Claim(table, &folder);
        }
        std::optional<DirEntry> entry = table.Find(name);
        if (!entry) return std::nullopt;
        path.push_back(*entry);
    }
    return path;
}

bool Selected(const WalkStep& step, const std::vector<ImagePath>& paths) {
    const bool folder = step.Entry().IsFolder();
    return std::any_of(paths.begin(), paths.end(), [&](const ImagePath& path) {
        const ImagePath::Relation r = path.RelationOf(step.Path);
        return r == ImagePath::Relation::Same || r == ImagePath::Relation::Below ||
               (folder && r == ImagePath::Relation::Above);
    });
}

Selection ResolvePaths(BlockSource& image, const std::vector<ImagePath>& paths,
                       std::string_view imageName) {
    std::vector<std::vector<DirEntry>> found;
    for (const ImagePath& path : paths) {
        std::optional<std::vector<DirEntry>> entries = path.LookUp(image);
        if (!entries) throw Error(fmt::format("\"{}\" is not in {}", path.Text(), imageName));
        found.push_back(std::move(*entries));
    }
    Selection figures;
    Counter counter(figures);
    for (size_t i = 0; i < found.size(); ++i) {
        const std::vector<DirEntry>& entries = found[i];
        // What another path takes already is counted once: at the first of equal paths.
        const auto covers = [&](size_t j) {
            // Equal paths cover each other, so only the earlier one stays, or both would be
            // dropped. Of a, a/b and a again, only the first is counted.
            return j != i && AtOrBelow(entries, found[j]) &&
                   (found[j].size() < entries.size() || j < i);
        };
        bool covered = false;
        for (size_t j = 0; j < found.size() && !covered; ++j) covered = covers(j);
        if (covered) continue;
        if (entries.empty()) {
            Walk(image, counter);
        } else if (entries.back().IsFolder()) {
            // The walk is given the folder to start below, so the folder itself is counted here.
            counter.Folder({entries});
            Walk(image, counter, entries);
        } else {
            counter.File({entries});
        }
    }
    return figures;
}

}  // namespace pelta::image
