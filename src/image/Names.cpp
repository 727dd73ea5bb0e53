/*
 * Compares, checks and joins raw entry names as bytes. CompareNames folds case through UpperAscii,
 * FindNameFault returns the first rule a name breaks, and JoinNames builds a path from entries,
 * converting each name on its own.
 */
#include "image/Names.h"

#include <algorithm>

#include "base/Cp1252.h"
#include "base/Printable.h"

namespace pelta::image {

namespace {

unsigned char UpperAscii(char c) {
    // Unsigned, so that bytes from 0x80 up sort after ASCII. Only a to z fold, and upward, so '_'
    // (0x5F) sorts after Z and z alike.
    const auto b = static_cast<unsigned char>(c);
    return b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 'a' + 'A') : b;
}

}  // namespace

int CompareNames(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = UpperAscii(a[i]);
        const unsigned char y = UpperAscii(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With the shared part equal, the shorter name comes first: AB before abc.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::optional<NameFault> FindNameFault(std::string_view raw) {
    if (raw.empty()) return NameFault{"is empty"};
    // Only the whole names "." and ".." are refused; "..." and ".a" pass.
    if (raw == ".") return NameFault{"is \".\""};
    if (raw == "..") return NameFault{"is \"..\""};
    // The zero byte first: shown names stop at it, so it is the least visible fault.
    if (raw.find('\0') != std::string_view::npos) return NameFault{"holds a zero byte", true};
    if (raw.find('/') != std::string_view::npos) return NameFault{"holds \"/\"", true};
    if (raw.find('\\') != std::string_view::npos) return NameFault{"holds \"\\\"", true};
    return std::nullopt;
}

std::string JoinNames(std::span<const DirEntry> path, NameText text) {
    std::string joined;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) joined += '/';
        const std::string_view raw = path[i].RawName();
        switch (text) {
            case NameText::Raw:
                joined += raw;
                break;
            case NameText::Utf8:
                joined += base::Cp1252ToUtf8(raw);
                break;
            case NameText::Printable:
                joined += base::PrintableCp1252(raw);
                break;
        }
    }
    return joined;
}

}  // namespace pelta::image
