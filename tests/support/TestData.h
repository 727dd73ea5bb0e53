// Small helpers every test program uses: deterministic file data, an XBE-shaped file, whole-file
// reads, the message of a throw and shell quoting for running the command-line program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "pack/ImageWriter.h"

namespace pelta::testing {

enum class Alphabet {
    AnyByte,    // every byte value
    LowerCase,  // 'a'..'z' only: no upper-case entry name can be mistaken for file data
};

// Bytes that differ from one position to the next (xorshift from seed), so a misplaced piece shows.
inline std::string Pattern(size_t size, uint32_t seed, Alphabet alphabet = Alphabet::AnyByte) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = alphabet == Alphabet::LowerCase ? static_cast<char>('a' + x % 26)
                                            : static_cast<char>(x & 0xFF);
    }
    return data;
}

// An XBE-shaped file of size bytes (at least 492): the certificate's low address byte 0x90 at 280
// puts the title field at 412..491, which holds title as UTF-16LE units of one byte each.
inline std::string Xbe(std::string_view title, size_t size = 700,
                       Alphabet filler = Alphabet::AnyByte) {
    std::string data = Pattern(size, 7, filler);
    data[280] = static_cast<char>(0x90);
    for (size_t i = 0; i < 80; ++i)
        data[412 + i] = i % 2 == 0 && i / 2 < title.size() ? title[i / 2] : '\0';
    return data;
}

// The whole file, or "" when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message of what f throws, or "" when it throws nothing.
template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Writer options for the hostile images the reader must withstand: any name the format holds.
inline pack::WriterOptions AnyNames() {
    pack::WriterOptions options;
    options.AnyNames = true;
    return options;
}

// How a run of the command-line program ended: its exit code (-1: it did not exit) and its output.
struct CliResult {
    int code = -1;
    int signal = 0;  // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// text as one word for /bin/sh.
inline std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The private staging folders of Pelta runs left in folder (none once every run has ended).
inline std::vector<std::filesystem::path> StagingFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind("pelta-staging-", 0) == 0)
            found.push_back(entry.path());
    }
    return found;
}

}  // namespace pelta::testing
