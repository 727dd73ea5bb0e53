/*
 * Checks an image's names, sizes, folders and paths against what the console's file system can
 * hold, and words the refusal. ConsoleCheck is fed by a walk: Start first, then Entry for each
 * entry, Folder and Leave around a folder's contents, and Complete at the end. Path lengths are
 * gathered without the game folder's name, so For and Refusal can afterwards judge any such name
 * from the same walk. The free functions make or check that name by the same character table and
 * length limit.
 */
#include "operations/ConsoleLimits.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "image/Names.h"

namespace pelta::operations {

namespace {

// Printable characters missing here, such as '+', ',', ';' and '=', are refused in names.
constexpr std::string_view kNamePunctuation = "!#$%&'()-.@[]^_`{}~";

// Built at compile time. The letters are given as ranges, so no locale plays a part, and bytes
// from 0x80 up stay false.
constexpr std::array<bool, 256> MakeNameChars() {
    std::array<bool, 256> allowed{};
    for (int c = 0; c < 256; ++c) {
        allowed[static_cast<size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    }
    for (char c : kNamePunctuation) allowed[static_cast<unsigned char>(c)] = true;
    return allowed;
}

constexpr std::array<bool, 256> kNameChars = MakeNameChars();

std::string_view NameOf(const image::DirEntry& entry) {
    const int32_t longest = static_cast<int32_t>(entry.Name.size()) - 1;
    // The length is held between 0 and one less than the buffer's size, so a wrong one cannot make
    // the view run past Name.
    return {entry.Name.data(), static_cast<size_t>(std::clamp(entry.NameLength, 0, longest))};
}

// Problem paths keep the raw bytes: ShownPath makes them printable.
std::string PathOf(const image::WalkStep& step) {
    return image::JoinNames(step.Path, image::NameText::Raw);
}

}  // namespace

bool ConsoleNameChar(unsigned char c) {
    return kNameChars[c];
}

std::string ConsoleFolderName(const std::filesystem::path& image) {
    // Converted first so that one character is one byte: the limit then counts characters, and the
    // cut below cannot split one.
    std::string name = base::Utf8ToCp1252(image.stem().string());
    for (char& c : name) {
        if (!ConsoleNameChar(static_cast<unsigned char>(c))) c = '_';
    }
    if (name.size() > kConsoleNameLimit) name.resize(kConsoleNameLimit);
    // Dots pass the character table, so these names need a case of their own: an empty name
    // becomes "_", "." becomes "__" and ".." becomes "___".
    if (name.empty() || name == "." || name == "..") name = std::string(name.size() + 1, '_');
    return name;
}

// Gives the text for the first rule the name breaks, or an empty string when it breaks none. The
// length is measured after the conversion, so an accented letter that takes two bytes in UTF-8
// counts once.
std::string GameFolderProblem(const std::string& utf8) {
    const std::string name = base::Utf8ToCp1252(utf8);
    if (name.empty()) return "The game folder may not be empty";
    if (name == "." || name == "..") return "\".\" and \"..\" are no game folder";
    if (name.size() > kConsoleNameLimit)
        return fmt::format("The game folder may hold at most {} characters", kConsoleNameLimit);
    for (const char c : name) {
        if (!ConsoleNameChar(static_cast<unsigned char>(c))) {
            return fmt::format(
                "The game folder may hold only letters, digits, blanks and !#$%&'()-.@[]^_`{{}}~, "
                "not \"{}\"",
                base::PrintableCp1252(std::string_view(&c, 1)));
        }
    }
    return {};
}

// A given name is converted but not checked here; GameFolderProblem is the check for it.
std::string GameFolderFor(const std::optional<std::string>& given,
                          const std::filesystem::path& image) {
    return given ? base::Utf8ToCp1252(*given) : ConsoleFolderName(image);
}

void ConsoleCheck::Start(std::string gameFolder) {
    *this = ConsoleCheck{};
    // Set after the reset, which would otherwise clear it.
    m_gameFolder = std::move(gameFolder);
}

void ConsoleCheck::Entry(const image::WalkStep& step) {
    const int32_t depth = step.Depth();
    const image::DirEntry& entry = step.Entry();
    // Names no host file can have (empty, "." and "..", with '/', '\' or a zero byte) never get
    // here: the walk stops at them as damage.
    const std::string_view name = NameOf(entry);
    // The running number doubles as each problem's Order, which For sorts by.
    ++m_entries;
    ++m_folderEntries[static_cast<size_t>(depth)];

    if (name.size() > kConsoleNameLimit) {
        Add({PathOf(step),
             fmt::format("name is {} characters long (at most {})", name.size(), kConsoleNameLimit),
             ProblemKind::Name, m_entries});
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (ConsoleNameChar(byte)) continue;
        Add({PathOf(step),
             byte >= 0x20 && byte < 0x7F
                 ? fmt::format("name holds \"{}\", which the console does not allow", c)
                 : fmt::format("name holds byte 0x{:02X}, which the console does not allow", byte),
             ProblemKind::Character, m_entries});
        // One report per name, however many such characters it holds.
        break;
    }
    if (!entry.IsFolder() && entry.FileSize >= kConsoleFileLimit) {
        Add({PathOf(step),
             fmt::format("file is {} bytes (the console holds files below 4 GiB)", entry.FileSize),
             ProblemKind::Size, m_entries});
    }

    // The parent folder's path, a separator and the name. For "a.bin" in the top folder "Maps"
    // that is 4 + 1 + 5 = 10; a game folder of 4 characters makes it 4 + 1 + 10 = 15 on the
    // console.
    const size_t length =
        (depth > 0 ? m_folderPath[static_cast<size_t>(depth)] + 1 : 0) + name.size();
    m_lastLength = length;
    if (m_lengths.size() <= length) m_lengths.resize(length + 1);
    // Entries are tallied by path length, with the first few kept as examples, so another game
    // folder can be judged without walking again.
    Length& same = m_lengths[length];
    ++same.Count;
    if (same.First.size() < kKeptPerLength) same.First.push_back({PathOf(step), m_entries});
    const size_t onConsole = m_gameFolder.size() + 1 + length;
    if (onConsole > kConsolePathLimit) {
        Add({PathOf(step), PathProblem(onConsole), ProblemKind::Path, m_entries});
    }
}

// Has to follow Entry for the same folder, whose length is still in m_lastLength. The count starts
// over because folders at one depth share a slot.
void ConsoleCheck::Folder(const image::WalkStep& step) {
    const auto inside = static_cast<size_t>(step.Depth() + 1);
    if (inside >= m_folderEntries.size()) return;  // the walk refuses such a depth itself
    m_folderEntries[inside] = 0;
    m_folderPath[inside] = m_lastLength;
}

void ConsoleCheck::Leave(const image::WalkStep& folder) {
    const int64_t entries = m_folderEntries[static_cast<size_t>(folder.Depth() + 1)];
    if (entries <= kConsoleFolderLimit) return;
    // The Order is that of the last entry counted, so this problem sorts behind those of earlier
    // entries.
    Add({PathOf(folder),
         fmt::format("folder holds {} entries (at most {})", entries, kConsoleFolderLimit),
         ProblemKind::Folder, m_entries});
}

// The top table has no entry to name it, so its path stays empty and ShownPath puts words in its
// place.
void ConsoleCheck::Complete() {
    const int64_t entries = m_folderEntries[0];
    if (entries <= kConsoleFolderLimit) return;
    Add({"", fmt::format("folder holds {} entries (at most {})", entries, kConsoleFolderLimit),
         ProblemKind::Folder, m_entries});
}

ConsoleSummary ConsoleCheck::For(std::string_view gameFolder, size_t count) const {
    ConsoleSummary summary;
    summary.Total = m_fixed;
    for (const ConsoleProblem& problem : m_problems) {
        if (summary.First.size() >= count) break;
        // Path problems kept by Entry hold for the name given to Start, so they are passed over
        // and worked out below for this one.
        if (problem.Kind != ProblemKind::Path) summary.First.push_back(problem);
    }
    const size_t prefix = gameFolder.size() + 1;
    // The shortest length that breaks the limit. Were the limit 100 and the game folder 9
    // characters, prefix would be 10 and the result 91, as 10 + 91 = 101. A prefix already past
    // the limit gives 0, since the unsigned subtraction would wrap.
    const size_t firstTooLong = prefix > kConsolePathLimit ? 0 : kConsolePathLimit - prefix + 1;
    for (size_t length = firstTooLong; length < m_lengths.size(); ++length) {
        const Length& same = m_lengths[length];
        summary.Total += same.Count;
        // No more than count are needed from one length, as the list is cut to count after
        // sorting.
        for (size_t i = 0; i < same.First.size() && i < count; ++i) {
            summary.First.push_back({same.First[i].Path, PathProblem(prefix + length),
                                     ProblemKind::Path, same.First[i].Order});
        }
    }
    // The problems were gathered by kind and length; this restores walk order. On equal Order the
    // path problems stay behind the others.
    std::stable_sort(
        summary.First.begin(), summary.First.end(),
        [](const ConsoleProblem& a, const ConsoleProblem& b) { return a.Order < b.Order; });
    if (summary.First.size() > count) summary.First.resize(count);
    return summary;
}

// The flag picks the error type, so a handler can tell damage from a broken limit.
void UploadRefusal::Raise() const {
    if (Damaged) throw DamagedImage(Message);
    throw Error(Message);
}

std::optional<UploadRefusal> ConsoleCheck::Refusal(std::string_view gameFolder) const {
    // Damage is reported alone, before any limit is considered.
    if (!m_damage.empty()) return UploadRefusal{m_damage + "; nothing was sent", true, 0};
    const ConsoleSummary problems = For(gameFolder, kRefusalShown);
    if (problems.Total == 0) return std::nullopt;
    return UploadRefusal{ConsoleRefusal(problems, "\n"), false, problems.Total};
}

void ConsoleCheck::Add(ConsoleProblem problem) {
    // Counted before the cap, so Total stays right when a problem is no longer kept. Path problems
    // are left out because For counts them from m_lengths.
    if (problem.Kind != ProblemKind::Path) ++m_fixed;
    if (m_problems.size() < kKeptProblems) {
        m_problems.push_back(std::move(problem));
    } else {
        ++m_unlisted;
    }
}

std::string ConsoleCheck::PathProblem(size_t length) {
    return fmt::format("path on the console is {} characters long (at most {})", length,
                       kConsolePathLimit);
}

std::string ShownPath(const ConsoleProblem& problem) {
    return problem.Path.empty() ? std::string("(game folder)")
                                : base::PrintableCp1252(problem.Path);
}

std::string ConsoleRefusal(const ConsoleSummary& summary, std::string_view lineBreak) {
    std::string text =
        fmt::format("The console's file system cannot hold this image ({} {}); nothing was sent:",
                    summary.Total, summary.Total == 1 ? "problem" : "problems");
    for (const ConsoleProblem& problem : summary.First)
        text += fmt::format("{}  {}: {}", lineBreak, ShownPath(problem), problem.Problem);
    // The total also covers problems that were not listed: 12 in all with 10 shown ends in "...
    // and 2 more".
    const int64_t more = summary.Total - static_cast<int64_t>(summary.First.size());
    if (more > 0) text += fmt::format("{}  ... and {} more", lineBreak, more);
    return text;
}

}  // namespace pelta::operations
