#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/DirEntry.h"
#include "image/Walk.h"

namespace pelta::operations {

// What the console's hard disk file system (FATX) can hold. A game looks its files up by name,
// so nothing is ever renamed to fit: an image that does not fit is refused before anything is
// sent, instead of being left half-copied on the console.
inline constexpr size_t kConsoleNameLimit = 42;
inline constexpr size_t kConsolePathLimit = 240;  // below the partition
inline constexpr int64_t kConsoleFolderLimit = 4096;
inline constexpr int64_t kConsoleFileLimit = int64_t{1} << 32;  // files are smaller than this

// Whether the console accepts byte c in a name: letters, digits, blank and !#$%&'()-.@[]^_`{}~.
bool ConsoleNameChar(unsigned char c);

// A game folder named after an image file: its name without extension, each character that the
// console's file system refuses replaced by "_", at most 42 characters (Windows-1252).
std::string ConsoleFolderName(const std::filesystem::path& image);

// Why the console cannot take name (UTF-8) as a game folder, or "" when it can: one name of at
// most 42 characters the console allows (a '/' would make it a path).
std::string GameFolderProblem(const std::string& utf8);

// An upload's game folder (Windows-1252): the one given (UTF-8), else one named after the image.
std::string GameFolderFor(const std::optional<std::string>& given,
                          const std::filesystem::path& image);

// The game folder's path on the console: the partition path, then the game folder.
inline std::string ConsoleGameFolder(std::string_view partition, std::string_view gameFolder) {
    const auto trim = [](std::string_view text) {
        while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
        return text;
    };
    return std::string(trim(partition)) + "/" + std::string(trim(gameFolder));
}

enum class ProblemKind { Name, Character, Path, Folder, Size };

struct ConsoleProblem {
    std::string Path;     // raw 8-bit, '/'-separated below the game folder; "" is the game folder
    std::string Problem;  // UTF-8
    ProblemKind Kind = ProblemKind::Name;
    int64_t Order = 0;  // entries the walk had read when it was found
};

// The first problems and how many there are in all.
struct ConsoleSummary {
    std::vector<ConsoleProblem> First;
    int64_t Total = 0;
};

// Problems an upload's refusal names; the rest it counts.
inline constexpr size_t kRefusalShown = 5;

// Why an upload of the scanned image cannot go, known before anything connects.
struct UploadRefusal {
    // The walk's damage and "; nothing was sent", or the refusal of what the console cannot hold
    // (lines joined by "\n").
    std::string Message;
    bool Damaged = false;
    // What the console cannot hold (0 for damage).
    int64_t Problems = 0;

    // Throws it: DamagedImage for damage, pelta::Error otherwise.
    [[noreturn]] void Raise() const;
};

// Checks every entry of one image against the console's limits as the scan's walk reads it.
// Paths are measured against the game folder known at the start; since the partition path and
// the game folder may change before the upload, the lengths are kept so that they can be
// measured again without another walk.
class ConsoleCheck {
public:
    // Forgets an earlier image; gameFolder as ConsoleGameFolder gives it.
    void Start(std::string gameFolder);
    const std::string& GameFolder() const { return m_gameFolder; }

    // Every entry, file or folder, right after the walk read it.
    void Entry(const image::WalkStep& step);
    // A folder entry, after Entry and before the walk descends into it.
    void Folder(const image::WalkStep& step);
    // The table of the folder step.Entry() is finished; the root's at Complete.
    void Leave(const image::WalkStep& folder);
    void Complete();

    // Every problem against the game folder given to Start, in the order found. At most
    // kKeptProblems are kept; Unlisted() counts the rest.
    const std::vector<ConsoleProblem>& Problems() const { return m_problems; }
    int64_t Unlisted() const { return m_unlisted; }

    // The first `count` problems, and the total, for a console game folder given now.
    ConsoleSummary For(std::string_view gameFolder, size_t count) const;

    // The scan stopped at damage (the walk's message). A Pelta run would stop there too and
    // leave part of the game on the console, so it is refused before it connects.
    void Damaged(std::string message) { m_damage = std::move(message); }
    const std::string& Damage() const { return m_damage; }

    // Why an upload into gameFolder (as ConsoleGameFolder gives it) is refused, or nothing.
    std::optional<UploadRefusal> Refusal(std::string_view gameFolder) const;

    static constexpr size_t kKeptProblems = 100'000;
    static constexpr size_t kKeptPerLength = 8;

private:
    struct LongPath {
        std::string Path;
        int64_t Order = 0;
    };
    struct Length {
        int64_t Count = 0;
        std::vector<LongPath> First;  // the first kKeptPerLength paths of this length
    };

    void Add(ConsoleProblem problem);
    static std::string PathProblem(size_t length);

    std::string m_gameFolder;
    std::string m_damage;
    std::vector<ConsoleProblem> m_problems;
    int64_t m_unlisted = 0;
    int64_t m_fixed = 0;  // problems that do not depend on the game folder
    int64_t m_entries = 0;
    std::vector<Length> m_lengths;  // by the length of the path below the game folder
    std::array<int64_t, image::kMaxDepth> m_folderEntries{};
    std::array<size_t, image::kMaxDepth> m_folderPath{};  // path length of each open folder
    size_t m_lastLength = 0;
};

// The refusal of an upload: how many problems, the first ones, and how many more. Lines are
// joined by lineBreak; names are shown printable.
std::string ConsoleRefusal(const ConsoleSummary& summary, std::string_view lineBreak);

// A problem's path as a person reads it: the game folder itself is "(game folder)".
std::string ShownPath(const ConsoleProblem& problem);

}  // namespace pelta::operations
