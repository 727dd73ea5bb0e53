/*
 * Makes text fit to show by writing control characters and broken UTF-8 as \xNN. Escaped does the
 * work one decoded character at a time; the public functions around it differ in whether the input
 * is first converted from Windows-1252 and whether line feeds stay. Capped stands apart: it
 * shortens text and escapes nothing.
 */
#include "image/Printable.h"

#include <fmt/core.h>

#include "image/Cp1252.h"

namespace pelta::image {

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    out += fmt::format("\\x{:02X}", byte);
}

bool IsControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when it is not valid.
size_t DecodeAt(std::string_view s, size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    char32_t minimum = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        length = 2, cp = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, cp = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, cp = b & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: C3 A9 starts as 0x03 and ends as 0x03 << 6 | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

std::string Escaped(std::string_view utf8, bool keepLineFeeds) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        const size_t length = DecodeAt(utf8, i, cp);
        if (length == 0) {
            // Just one byte is passed over, so decoding resumes at the very next: E2 41 becomes
            // \xE2 followed by A.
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

std::string PrintableCp1252(std::string_view bytes) {
    return PrintableUtf8(Cp1252ToUtf8(bytes));
}

std::string PrintableUtf8(std::string_view utf8) {
    return Escaped(utf8, false);
}

std::string PrintableMessage(std::string_view utf8) {
    return Escaped(utf8, true);
}

// The limit counts the bytes of text kept; the note comes on top of it. For the bytes 61 C3 A9 62
// and limit 2, the byte at 2 is a continuation, so the cut moves back to 1 and the result is "a...
// (3 more bytes cut)".
std::string Capped(std::string_view utf8, size_t limit) {
    if (utf8.size() <= limit) return std::string(utf8);
    size_t end = limit;
    // Back off to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}... ({} more bytes cut)", utf8.substr(0, end), utf8.size() - end);
}

}  // namespace pelta::image
