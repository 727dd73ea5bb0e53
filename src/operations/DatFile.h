#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operations/Digests.h"

namespace pelta::operations {

// One dump a datafile lists: a file of a game, with its size and digests.
struct DatRom {
    std::string Name;
    int64_t Size = 0;
    Digests Hashes;
};

struct DatGame {
    std::string Name;
    std::vector<DatRom> Roms;
};

enum class DatVerdict {
    Matches,    // an entry has the image's size and all three digests
    Disagrees,  // an entry has its size and its SHA-1, name or another digest, but not all three
    NoEntry,    // no entry of its size shares anything with it
};

struct DatMatch {
    DatVerdict Verdict = DatVerdict::NoEntry;
    const DatGame* Game = nullptr;  // the entry, unless NoEntry
    const DatRom* Rom = nullptr;
    std::vector<DigestKind> Disagreeing;  // Disagrees: the digests that differ
};

// Datafiles of disc databases are a few megabytes; a larger one is refused before it is read.
inline constexpr int64_t kMaxDatFileSize = int64_t{64} << 20;

// A disc database's datafile (Logiqx XML): its games and their dumps.
class DatFile {
public:
    // Throws pelta::Error naming the file, and the line where pugixml or the check found the
    // fault: not a regular file, larger than kMaxDatFileSize, not XML, no <datafile> root, no
    // game, or a game or rom lacking its name, size, crc, md5 or sha1 (or holding a malformed
    // one). Roms marked status="nodump" carry no digests and are left out.
    static DatFile Load(const std::filesystem::path& path);

    const std::vector<DatGame>& Games() const { return m_games; }

    // What the datafile says of an image file of name (without its folder), size and digests.
    // Size and SHA-1 find the entry; its CRC32 and MD5 must agree too. Without such an entry,
    // one of the same size that shares the name, the CRC32 or the MD5 tells which digests
    // disagree.
    DatMatch Match(std::string_view name, int64_t size, const Digests& digests) const;

private:
    std::vector<DatGame> m_games;
};

}  // namespace pelta::operations
