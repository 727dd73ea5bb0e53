// The settings file reader over arbitrary file contents: the four lines it yields never hold a
// line end or byte 26, read back the same once written as CR LF lines, and the password line
// opens (or is reported unreadable) without a failure.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "settings/PasswordProtection.h"
#include "settings/SettingsFile.h"

using namespace pelta;

namespace {

struct Place {
    std::filesystem::path Folder;
    std::filesystem::path File;
    std::filesystem::path KeyFolder;
};

const Place& ThePlace() {
    static Place place = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(dir && *dir ? dir : "/tmp") + "/xisopelta-fuzz-settings-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        Place p{pattern, std::filesystem::path(pattern) / settings::kSettingsFileName,
                std::filesystem::path(pattern) / "keys"};
        // A key exists, so protected lines are really opened.
        settings::ProtectPassword("seed", p.KeyFolder);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ThePlace().Folder, ec);
        });
        return p;
    }();
    return place;
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) std::abort();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& place = ThePlace();
    WriteFile(place.File, std::string_view(reinterpret_cast<const char*>(data), size));

    settings::Lines lines;
    try {
        lines = settings::ReadLines(place.File);
    } catch (const Error&) {
        // A line over the reader's cap is refused with a message; nothing more to check.
        return 0;
    }
    std::string again;
    for (const std::string& line : lines) {
        if (line.find_first_of(std::string_view("\r\n\x1a", 3)) != std::string::npos) std::abort();
        again += line;
        again += "\r\n";
    }
    WriteFile(place.File, again);
    if (settings::ReadLines(place.File) != lines) std::abort();

    const settings::OpenedPassword opened = settings::OpenPassword(lines[2], place.KeyFolder);
    if (opened.Unreadable && !opened.Password.empty()) std::abort();
    if (!settings::IsProtectedLine(lines[2]) && (opened.Unreadable || opened.Password != lines[2]))
        std::abort();
    return 0;
}
