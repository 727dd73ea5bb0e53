/*
 * Converts between Windows-1252 bytes and UTF-8 strings with one table for the 0x80 to 0x9F range,
 * where byte and code point differ. Elsewhere the byte value is the code point, so both directions
 * handle those values without a lookup. Going to UTF-8 indexes the table; coming back,
 * EncodeCp1252 searches it. Malformed UTF-8 does not stop a conversion: it yields question marks
 * and decoding resumes at the next byte.
 */
#include "base/Cp1252.h"

#include <array>
#include <cstdint>

#include "base/Utf8.h"

namespace pelta::base {

namespace {

// Code points of bytes 0x80 to 0x9F; the five codes Windows leaves unassigned map to the
// control characters of the same value, as Windows' own conversion does.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Searches the table for what is neither ASCII nor 0xA0 to 0xFF: U+20AC sits at index 0 and gives
// byte 0x80. U+0081 maps to itself, but U+0080 is not in the table and gives '?'.
char EncodeCp1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (size_t i = 0; i < kHighControls.size(); ++i) {
        if (kHighControls[i] == cp) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else if (b < 0xA0) {
            AppendUtf8(out, kHighControls[b - 0x80]);
        } else {
            AppendUtf8(out, b);
        }
    }
    return out;
}

std::string Utf8ToCp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        int extra = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            out += '?';  // a stray continuation byte or an invalid lead byte
            ++i;
            continue;
        }
        // The last continuation byte must lie inside the text; this test keeps the loop from
        // reading past the end. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC.
        bool valid = i + static_cast<size_t>(extra) < utf8.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            if ((c & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (!valid) {
            out += '?';
            // Only the lead byte is consumed, so an ASCII character after a broken sequence
            // survives: E2 41 becomes "?A".
            ++i;
            continue;
        }
        out += EncodeCp1252(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

}  // namespace pelta::base
