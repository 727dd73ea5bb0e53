#include "settings/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/AtomicOutput.h"
#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"
#include "settings/IoError.h"

namespace pelta::settings {

namespace {

constexpr char kEndOfText = 26;

const char* LineName(std::size_t index) {
    static constexpr const char* kNames[kLineCount] = {"IP address", "login", "password",
                                                       "partition"};
    return kNames[index];
}

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& programFolder) {
    return programFolder / kSettingsFileName;
}

bool SettingsFileExists(const std::filesystem::path& file) {
    // A link counts, whether it leads anywhere or not, so that reading it is refused aloud.
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

SettingsReader::SettingsReader(const std::filesystem::path& file)
    : m_path(file), m_buffer(kChunkSize) {
    // A link could lead to another user's file, which root, for one, could read.
    const int fd = base::OpenFile(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw IoError::FromErrno(errno, file);
    m_fd.Reset(fd);
}

bool SettingsReader::Fill() {
    if (m_ended || !m_fd.IsOpen()) return false;
    ssize_t n;
    do {
        n = ::read(m_fd.Get(), m_buffer.data(), m_buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw IoError::FromErrno(errno, m_path);
    m_pos = 0;
    m_end = static_cast<std::size_t>(n);
    if (n == 0) m_ended = true;
    return n > 0;
}

std::string SettingsReader::ReadLine() {
    const std::size_t index = m_lineIndex++;
    std::string line;
    std::size_t taken = 0;  // bytes of this line, CRs included
    while (!m_ended) {
        if (m_pos == m_end && !Fill()) break;
        const char c = m_buffer[m_pos++];
        if (c == '\n') break;
        if (c == kEndOfText) {
            m_ended = true;
            break;
        }
        // The value is capped, and so are the bytes behind it (a CR of CR LF aside), so a run
        // of CRs cannot keep the read going either.
        if (++taken > kMaxLineBytes + 1 || (c != '\r' && line.size() == kMaxLineBytes)) {
            const std::string what =
                index < kLineCount ? std::to_string(index + 1) + " (the " + LineName(index) + ")"
                                   : std::to_string(index + 1);
            throw Error("Cannot read the settings: line " + what + " of " + m_path.string() +
                        " is longer than " + std::to_string(kMaxLineBytes) + " bytes");
        }
        // A CR before LF belongs to the line end; any other CR is dropped, so both come out the
        // same.
        if (c != '\r') line.push_back(c);
    }
    return line;
}

void SettingsReader::Close() {
    if (!m_fd.IsOpen()) return;
    if (m_fd.Reset() != 0) throw IoError::FromErrno(errno, m_path);
}

Lines ReadLines(const std::filesystem::path& file) {
    SettingsReader reader(file);
    Lines lines;
    for (std::string& line : lines) line = reader.ReadLine();
    reader.Close();
    return lines;
}

void WriteLines(const std::filesystem::path& file, const Lines& lines) {
    for (std::size_t i = 0; i < kLineCount; ++i) {
        if (lines[i].find_first_of(std::string_view("\r\n\x1a", 3)) != std::string::npos) {
            throw Error(std::string("Cannot save the settings: the ") + LineName(i) +
                        " holds a line break or a byte 26, which would not read back as typed");
        }
        if (lines[i].size() > SettingsReader::kMaxLineBytes) {
            throw Error(std::string("Cannot save the settings: the ") + LineName(i) +
                        " is longer than " + std::to_string(SettingsReader::kMaxLineBytes) +
                        " bytes, which would not read back");
        }
    }

    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }

    // The replacing rename would never write through a link, but would quietly remove it; a
    // link is refused as the read refuses it.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw IoError::FromErrno(ELOOP, file);
    // Written whole under no name and named over the old file, so a Save that fails part-way
    // leaves the old one.
    try {
        base::AtomicOutput out(file, {.Replace = true, .Mode = S_IRUSR | S_IWUSR, .Durable = true});
        out.Write(text.data(), text.size());
        out.Commit();
    } catch (const base::SystemError& e) {
        throw IoError::FromErrno(e.ErrorNumber(), file);
    }
}

}  // namespace pelta::settings
