#include "operations/XbeTitle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/core.h>

#include "image/Error.h"
#include "image/UniqueFd.h"

namespace pelta::operations {

namespace {

constexpr int64_t kCertificateAddressLowByte = 280;
constexpr int64_t kTitleFieldSize = 80;
constexpr size_t kMaxTitleLength = kTitleFieldSize / 2;

// Where the title field lies in an XBE of fileSize bytes, found the same way for reading and
// writing: the low byte b of the certificate address at 280, the field 268 + b bytes in (the
// certificate's title for the usual layout). The field must lie wholly inside the file, so a
// file too small to be an XBE is neither read beyond its end nor grown.
template <typename ReadAt>
std::optional<int64_t> FindTitleField(int64_t fileSize, ReadAt&& readAt) {
    if (kCertificateAddressLowByte >= fileSize) return std::nullopt;
    std::array<std::byte, 1> low{};
    if (readAt(kCertificateAddressLowByte, std::span<std::byte>(low)) != 1) return std::nullopt;
    const int64_t field = kCertificateAddressLowByte + 1 + std::to_integer<int64_t>(low[0]) - 13;
    if (field + kTitleFieldSize > fileSize) return std::nullopt;
    return field;
}

// The title field's bytes: each character as the low byte of a UTF-16 unit, zeros after it.
std::array<std::byte, kTitleFieldSize> TitleField(std::string_view title) {
    std::array<std::byte, kTitleFieldSize> raw{};
    const size_t length = std::min(title.size(), kMaxTitleLength);
    for (size_t i = 0; i < length; ++i) raw[2 * i] = static_cast<std::byte>(title[i]);
    return raw;
}

}  // namespace

bool IsDefaultXbe(std::string_view rawName) {
    constexpr std::string_view kName = "DEFAULT.XBE";
    if (rawName.size() != kName.size()) return false;
    for (size_t i = 0; i < rawName.size(); ++i) {
        char c = rawName[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kName[i]) return false;
    }
    return true;
}

std::string ReadXbeTitle(image::BlockSource& image, const image::DirEntry& entry) {
    const int64_t base = entry.StartSector * image::kSectorSize;
    auto readAt = [&](int64_t pos, std::span<std::byte> out) {
        return image.ReadAt(base + pos, out);
    };
    const std::optional<int64_t> field = FindTitleField(entry.FileSize, readAt);
    if (!field) return {};
    std::array<std::byte, kTitleFieldSize> raw{};
    const size_t got = readAt(*field, raw);
    // UTF-16 units below 256 come out as the same characters; every zero byte is dropped.
    std::string title;
    for (size_t i = 0; i < got; ++i) {
        if (raw[i] != std::byte{0}) title += static_cast<char>(raw[i]);
    }
    return title;
}

void WriteXbeTitle(const std::filesystem::path& path, std::string_view title) {
    image::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.IsOpen()) return;  // nothing was extracted (an empty file): nothing to rename
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto readAt = [&](int64_t pos, std::span<std::byte> out) -> size_t {
        ssize_t n;
        do {
            n = ::pread(fd.Get(), out.data(), out.size(), static_cast<off_t>(pos));
        } while (n < 0 && errno == EINTR);
        return n < 0 ? 0 : static_cast<size_t>(n);
    };
    const std::optional<int64_t> field = FindTitleField(static_cast<int64_t>(st.st_size), readAt);
    if (!field) return;

    const std::array<std::byte, kTitleFieldSize> raw = TitleField(title);
    size_t done = 0;
    while (done < raw.size()) {
        const ssize_t n = ::pwrite(fd.Get(), raw.data() + done, raw.size() - done,
                                   static_cast<off_t>(*field + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        // A title that did not reach the disk must not pass as written.
        if (n <= 0)
            throw Error(fmt::format("Cannot write {}: {}", path.string(),
                                    std::strerror(n < 0 ? errno : EIO)));
        done += static_cast<size_t>(n);
    }
    if (fd.Reset() != 0)
        throw Error(fmt::format("Cannot close {}: {}", path.string(), std::strerror(errno)));
}

std::optional<TitlePatch> XbeTitlePatch(image::BlockSource& image, const image::DirEntry& entry,
                                        std::string_view title) {
    const int64_t base = entry.StartSector * image::kSectorSize;
    auto readAt = [&](int64_t pos, std::span<std::byte> out) {
        return image.ReadAt(base + pos, out);
    };
    const std::optional<int64_t> field = FindTitleField(entry.FileSize, readAt);
    if (!field) return std::nullopt;
    const std::array<std::byte, kTitleFieldSize> raw = TitleField(title);
    return TitlePatch{*field, std::string(reinterpret_cast<const char*>(raw.data()), raw.size())};
}

}  // namespace pelta::operations
