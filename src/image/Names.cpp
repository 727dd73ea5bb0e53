#include "image/Names.h"

#include <algorithm>

namespace pelta::image {

namespace {

unsigned char UpperAscii(char c) {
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
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::optional<NameFault> FindNameFault(std::string_view raw) {
    if (raw.empty()) return NameFault{"is empty"};
    if (raw == ".") return NameFault{"is \".\""};
    if (raw == "..") return NameFault{"is \"..\""};
    // The zero byte first: shown names stop at it, so it is the least visible fault.
    if (raw.find('\0') != std::string_view::npos) return NameFault{"holds a zero byte", true};
    if (raw.find('/') != std::string_view::npos) return NameFault{"holds \"/\"", true};
    if (raw.find('\\') != std::string_view::npos) return NameFault{"holds \"\\\"", true};
    return std::nullopt;
}

}  // namespace pelta::image
