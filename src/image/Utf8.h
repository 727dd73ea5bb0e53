#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelta::image {

// Length of the valid UTF-8 sequence at s[i] and its code point in cp; 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t DecodeUtf8At(std::string_view s, size_t i, char32_t& cp);

// Appends code point cp as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace pelta::image
