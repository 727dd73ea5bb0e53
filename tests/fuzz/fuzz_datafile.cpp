// The datafile reader over arbitrary file contents: it refuses with a message or reads games
// whose every rom the matching then finds again by its own size and digests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "operations/DatFile.h"

using namespace pelta;

namespace {

// The scratch folder's name, in storage that outlives every destructor, for the clean-up at exit.
char g_folder[4096];

const std::filesystem::path& TheFile() {
    static const std::filesystem::path file = [] {
        const char* dir = std::getenv("TMPDIR");
        const std::string pattern =
            std::string(dir && *dir ? dir : "/tmp") + "/xisopelta-fuzz-datafile-XXXXXX";
        if (pattern.size() >= sizeof g_folder) std::abort();
        pattern.copy(g_folder, pattern.size());
        if (::mkdtemp(g_folder) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_folder, ec);
        });
        return std::filesystem::path(g_folder) / "discs.dat";
    }();
    return file;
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
    WriteFile(TheFile(), std::string_view(reinterpret_cast<const char*>(data), size));
    std::optional<operations::DatFile> dat;
    try {
        dat = operations::DatFile::Load(TheFile());
    } catch (const Error&) {
        return 0;
    }
    if (dat->Games().empty()) std::abort();
    for (const operations::DatGame& game : dat->Games()) {
        for (const operations::DatRom& rom : game.Roms) {
            if (rom.Size < 0) std::abort();
            const operations::DatMatch m = dat->Match(rom.Name, rom.Size, rom.Hashes);
            if (m.Verdict != operations::DatVerdict::Matches || m.Rom == nullptr ||
                m.Rom->Size != rom.Size || !(m.Rom->Hashes == rom.Hashes) || !m.Disagreeing.empty())
                std::abort();
        }
    }
    return 0;
}
