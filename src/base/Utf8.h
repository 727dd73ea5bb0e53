#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelta::base {

// Length of the valid UTF-8 sequence at s[i] and its code point in cp; 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t DecodeUtf8At(std::string_view s, size_t i, char32_t& cp);

// Appends code point cp as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// UTF-8 text as UTF-16 code units (a surrogate pair above U+FFFF); nothing when it is not
// valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
// UTF-16 code units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

}  // namespace pelta::base
