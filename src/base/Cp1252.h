#pragma once

#include <string>
#include <string_view>

namespace pelta::base {

// Names, titles and settings are 8-bit Windows-1252 text; the window and terminals use UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);
// Characters without a Windows-1252 code become '?'.
std::string Utf8ToCp1252(std::string_view utf8);

}  // namespace pelta::base
