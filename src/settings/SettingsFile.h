#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace pelta::settings {

inline constexpr const char* kSettingsFileName = "settings.txt";
// The four lines, in their order in the file.
inline constexpr std::size_t kLineCount = 4;
enum class Line : std::size_t { Ip = 0, Login = 1, Password = 2, Partition = 3 };

using Lines = std::array<std::string, kLineCount>;

// programFolder / "settings.txt".
std::filesystem::path SettingsPath(const std::filesystem::path& programFolder);

// True when something exists at `file`, a symbolic link included; a missing file is the normal
// first start.
bool SettingsFileExists(const std::filesystem::path& file);

// Reads the file line by line. A line ends at LF or CR LF; any other CR is dropped and joins
// its neighbours; byte 26 ends the text; past the end every line reads as empty.
// A symbolic link is not followed. Every failing open, read or close throws IoError; a line of
// more than kMaxLineBytes bytes
// throws Error naming the line, having read no more than that of it.
class SettingsReader {
public:
    // How much one read takes from the file.
    static constexpr std::size_t kChunkSize = 4096;
    // The four values are short; far longer lines only come from a damaged or hostile file, and
    // would otherwise cost memory without bound.
    static constexpr std::size_t kMaxLineBytes = 65536;

    explicit SettingsReader(const std::filesystem::path& file);

    std::string ReadLine();
    void Close();

private:
    bool Fill();

    std::filesystem::path m_path;
    base::UniqueFd m_fd;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_ended = false;
    std::size_t m_lineIndex = 0;  // of the line ReadLine reads next
};

// Reads the first four lines (missing ones empty).
Lines ReadLines(const std::filesystem::path& file);

// Replaces `file` with the four lines, each ended by CR LF. The text goes to a new file of mode
// 0600 in the same folder, is flushed to disk and then renamed over the old one, so a failure
// at any point leaves the old file as it was. A symbolic link at `file` is refused (IoError,
// ELOOP) and left alone. Throws IoError; throws Error without touching
// anything when a value holds CR, LF or byte 26, or is longer than the reader takes, so would not
// read back as written.
void WriteLines(const std::filesystem::path& file, const Lines& lines);

}  // namespace pelta::settings
