#include "settings/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "image/Error.h"
#include "settings/IoError.h"

namespace pelta::settings {

namespace {

constexpr char kEndOfText = 26;

const char* LineName(std::size_t index) {
    static constexpr const char* kNames[kLineCount] = {"IP address", "login", "password",
                                                       "partition"};
    return kNames[index];
}

// Removes the half-written new file unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string path) : m_path(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    void Keep() { m_path.clear(); }

private:
    std::string m_path;
};

void WriteAll(int fd, std::string_view bytes, const std::filesystem::path& file) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::FromErrno(errno, file);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& programFolder) {
    return programFolder / kSettingsFileName;
}

bool SettingsFileExists(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
}

SettingsReader::SettingsReader(const std::filesystem::path& file)
    : m_path(file), m_buffer(kChunkSize) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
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

    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw IoError::FromErrno(errno, file);
    image::UniqueFd out(fd);
    TempFile temp(pattern);

    if (::fchmod(out.Get(), S_IRUSR | S_IWUSR) != 0) throw IoError::FromErrno(errno, file);
    WriteAll(out.Get(), text, file);
    if (::fsync(out.Get()) != 0) throw IoError::FromErrno(errno, file);
    if (out.Reset() != 0) throw IoError::FromErrno(errno, file);
    if (::rename(temp.Path().c_str(), file.c_str()) != 0) throw IoError::FromErrno(errno, file);
    temp.Keep();

    // Make the rename itself durable; the new file is already whole, so a failure here is not one
    // of Save's.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace pelta::settings
