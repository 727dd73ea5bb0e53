// The title field of an XBE, read from the image and written into a local copy, over arbitrary
// file bytes. Writing must never grow or cut the file, and a title written where the field lies
// clear of the byte that locates it must read back as written.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Error.h"
#include "image/DirEntry.h"
#include "image/MemorySource.h"
#include "operations/XbeTitle.h"

using namespace pelta;

namespace {

std::string TempFile() {
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(dir && *dir ? dir : "/tmp") + "/xisopelta-fuzz-xbe-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(path.c_str()); });
        return pattern;
    }();
    return path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::vector<std::byte> ReadFile(const std::string& path) {
    std::vector<std::byte> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::byte buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    return bytes;
}

}  // namespace

// Input: one control byte, a title of up to 48 bytes (UTF-8 or not) ended by byte 0x0A, then
// the XBE's bytes.
// The control byte's low bits make the entry claim more bytes than the image holds, so reads
// that run off the end are covered too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    std::string title;
    while (size > 0 && data[0] != 0x0A && title.size() < 48) {
        title += static_cast<char>(data[0]);
        ++data;
        --size;
    }
    if (size > 0 && data[0] == 0x0A) {
        ++data;
        --size;
    }

    // Read, straight from an image whose data starts at sector 1.
    std::vector<std::byte> imageBytes(static_cast<size_t>(image::kSectorSize) + size);
    for (size_t i = 0; i < size; ++i)
        imageBytes[static_cast<size_t>(image::kSectorSize) + i] = std::byte(data[i]);
    image::MemorySource source(std::move(imageBytes));
    image::DirEntry entry;
    entry.StartSector = 1;
    entry.FileSize = static_cast<int64_t>(size) + (control & 3) * 300;
    try {
        // 40 units come out as at most 120 bytes of UTF-8 (3 for each unit, 4 for each pair).
        const std::string read = operations::ReadXbeTitle(source, entry);
        if (read.size() > 120) std::abort();
    } catch (const Error&) {
    }

    // Write, into a local copy.
    const std::string path = TempFile();
    WriteFile(path, data, size);
    bool refused = false;
    try {
        operations::WriteXbeTitle(path, title);
    } catch (const Error&) {
        refused = true;  // not UTF-8, or more than 40 units
    }
    const std::vector<std::byte> after = ReadFile(path);
    if (after.size() != size) std::abort();  // the file grew or was cut
    if (refused) {
        for (size_t i = 0; i < size; ++i) {
            if (after[i] != std::byte(data[i])) std::abort();
        }
        return 0;
    }

    // Where the field lies wholly after byte 280, writing cannot move it: the title reads back
    // as written (NUL characters dropped). Where there is no field, the file stays as it was.
    const int64_t field = size > 280 ? 268 + static_cast<int64_t>(data[280]) : -1;
    if (field < 0 || field + 80 > static_cast<int64_t>(size)) {
        for (size_t i = 0; i < size; ++i) {
            if (after[i] != std::byte(data[i])) std::abort();
        }
    } else if (field > 280) {
        image::MemorySource written(after);
        image::DirEntry local;
        local.FileSize = static_cast<int64_t>(size);
        std::string expected;
        for (const char c : title) {
            if (c != '\0') expected += c;
        }
        if (operations::ReadXbeTitle(written, local) != expected) std::abort();
    }
    return 0;
}
