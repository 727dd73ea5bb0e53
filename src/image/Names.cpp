#include "image/Names.h"

namespace pelta::image {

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
