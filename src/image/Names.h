#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image/DirEntry.h"

namespace pelta::image {

// The console's name comparison, which orders every directory table and finds names in it:
// bytes compared unsigned, the letters a to z taken as upper case. Negative, 0 or positive as
// a sorts before, with or after b.
int CompareNames(std::string_view a, std::string_view b);

// Whether the console takes a and b for one name.
inline bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareNames(a, b) == 0;
}

// Why an entry's raw name cannot stand for one file or folder on a host, in words that follow
// "whose name" or "it": "is empty", "is \".\"", "is \"..\"", "holds \"/\"", "holds \"\\\"" or
// "holds a zero byte".
struct NameFault {
    std::string_view Why;
    // The name itself says more than Why does (it holds the byte Why names).
    bool ShowName = false;
};

// The one rule for what a name may hold: not empty, "." or "..", and no '/', '\' or zero byte,
// any of which would turn the name into another path, or cut it, once it is a host path.
// nullopt when raw keeps it.
std::optional<NameFault> FindNameFault(std::string_view raw);

// How a path of entries is spelt: the raw bytes, UTF-8, or UTF-8 with whatever a terminal or a
// message should not receive escaped (base::PrintableCp1252).
enum class NameText { Raw, Utf8, Printable };

// The names of path's entries (from the root down) joined by '/'.
std::string JoinNames(std::span<const DirEntry> path, NameText text);

}  // namespace pelta::image
