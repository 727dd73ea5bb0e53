/*
 * Makes text fit for display by decoding it one character at a time and replacing control
 * characters and undecodable bytes with their hexadecimal codes. The public functions differ only
 * in how they prepare the input and whether line feeds survive; they share one escaping loop.
 */
#include "base/Printable.h"

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Utf8.h"

namespace pelta::base {

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    out += fmt::format("\\x{:02X}", byte);
}

bool IsControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string Escaped(std::string_view utf8, bool keepLineFeeds) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        const size_t length = DecodeUtf8At(utf8, i, cp);
        if (length == 0) {
            // Just one byte is escaped before decoding resumes, so valid text after a bad byte is
            // kept.
            AppendEscaped(out, static_cast<unsigned char>(utf8[i]));
            ++i;
            continue;
        }
        if (IsControl(cp) && !(keepLineFeeds && cp == '\n')) {
            // C1 controls are shown by their code, which is the Windows-1252 byte they came from.
            AppendEscaped(out, static_cast<unsigned char>(cp));
        } else {
            out.append(utf8.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace

// Conversion has to come first: a raw byte such as 0xE9 is not valid UTF-8 alone and would be
// escaped instead of shown as a letter.
std::string PrintableCp1252(std::string_view bytes) {
    return PrintableUtf8(Cp1252ToUtf8(bytes));
}

std::string PrintableUtf8(std::string_view utf8) {
    return Escaped(utf8, false);
}

std::string PrintableMessage(std::string_view utf8) {
    return Escaped(utf8, true);
}

// With limit 4, "abc" and a three-byte character (6 bytes) is cut back to 3, giving "abc... (3
// more bytes cut)". The marker comes on top of the limit.
std::string Capped(std::string_view utf8, size_t limit) {
    if (utf8.size() <= limit) return std::string(utf8);
    size_t end = limit;
    // Back off to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}... ({} more bytes cut)", utf8.substr(0, end), utf8.size() - end);
}

}  // namespace pelta::base
