#include "operations/XbeTitle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/Printable.h"
#include "base/SystemError.h"
#include "base/UniqueFd.h"
#include "base/Utf8.h"
#include "image/Names.h"

namespace pelta::operations {

namespace {

constexpr int64_t kCertificateAddressLowByte = 280;
constexpr int64_t kTitleFieldSize = 80;
static_assert(kMaxTitleUnits * 2 == kTitleFieldSize);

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

// The title field's bytes: little-endian UTF-16 units, the rest of the field zero, so the old
// title is cleared completely.
std::array<std::byte, kTitleFieldSize> TitleField(std::u16string_view units) {
    std::array<std::byte, kTitleFieldSize> raw{};
    for (size_t i = 0; i < units.size() && 2 * i + 1 < raw.size(); ++i) {
        raw[2 * i] = static_cast<std::byte>(units[i] & 0xFF);
        raw[2 * i + 1] = static_cast<std::byte>(units[i] >> 8);
    }
    return raw;
}

}  // namespace

bool IsDefaultXbe(std::string_view rawName) {
    return image::SameName(rawName, "DEFAULT.XBE");
}

std::u16string EncodeXbeTitle(std::string_view utf8) {
    const std::optional<std::u16string> encoded = base::Utf8ToUtf16(utf8);
    if (!encoded) {
        throw Error(
            fmt::format("The title \"{}\" is not valid UTF-8 text", base::PrintableUtf8(utf8)));
    }
    const std::u16string& units = *encoded;
    if (units.size() > kMaxTitleUnits) {
        throw Error(fmt::format(
            "The title \"{}\" is too long: an XBE title holds at most {} UTF-16 code units "
            "(most characters take one, some emoji and rare characters two), this one needs {}",
            base::PrintableUtf8(utf8), kMaxTitleUnits, units.size()));
    }
    return units;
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
    // Zero units are dropped wherever they are, so a title with gaps reads without them.
    std::u16string units;
    for (size_t i = 0; i + 1 < got; i += 2) {
        const auto unit = static_cast<char16_t>(std::to_integer<unsigned>(raw[i]) |
                                                std::to_integer<unsigned>(raw[i + 1]) << 8);
        if (unit != 0) units += unit;
    }
    return base::Utf16ToUtf8(units);
}

void WriteXbeTitle(int fd, std::string_view title, const std::filesystem::path& shownPath) {
    const std::u16string units = EncodeXbeTitle(title);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto readAt = [&](int64_t pos, std::span<std::byte> out) -> size_t {
        const ssize_t n = base::PReadFull(fd, out.data(), out.size(), pos);
        return n < 0 ? 0 : static_cast<size_t>(n);
    };
    const std::optional<int64_t> field = FindTitleField(static_cast<int64_t>(st.st_size), readAt);
    if (!field) return;

    const std::array<std::byte, kTitleFieldSize> raw = TitleField(units);
    // A title that did not reach the disk must not pass as written.
    if (const int err = base::PWriteAll(fd, raw.data(), raw.size(), *field))
        throw base::SystemError("write", shownPath, err);
}

void WriteXbeTitle(const std::filesystem::path& path, std::string_view title) {
    EncodeXbeTitle(title);  // a title the field cannot hold is refused whether or not a file is
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.IsOpen()) return;  // nothing was extracted (an empty file): nothing to rename
    WriteXbeTitle(fd.Get(), title, path);
    if (fd.Reset() != 0) throw base::SystemError("close", path, errno);
}

std::optional<TitlePatch> XbeTitlePatch(image::BlockSource& image, const image::DirEntry& entry,
                                        std::string_view title) {
    const std::u16string units = EncodeXbeTitle(title);
    const int64_t base = entry.StartSector * image::kSectorSize;
    auto readAt = [&](int64_t pos, std::span<std::byte> out) {
        return image.ReadAt(base + pos, out);
    };
    const std::optional<int64_t> field = FindTitleField(entry.FileSize, readAt);
    if (!field) return std::nullopt;
    const std::array<std::byte, kTitleFieldSize> raw = TitleField(units);
    return TitlePatch{*field, std::string(reinterpret_cast<const char*>(raw.data()), raw.size())};
}

}  // namespace pelta::operations
