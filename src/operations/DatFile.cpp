/*
 * Reads a datafile into a list of games with their roms, then looks up a file in it by size and
 * digests. Load takes the whole text into memory, parses it and hands each game's roms to Reader,
 * which throws on the first entry it cannot use, so a caller gets either a complete DatFile or an
 * exception. Errors about the content carry a line number counted from the raw text, which
 * therefore stays alive for as long as Reader does. Match changes nothing and returns pointers
 * into the loaded games, so its result must not outlive the DatFile.
 */
#include "operations/DatFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"
#include "base/UniqueFd.h"

namespace pelta::operations {

namespace {

// The file's bytes, refused before reading when it is no regular file or too large; a file
// that grows meanwhile is refused after reading no more than the limit and a byte.
std::string ReadBounded(const std::filesystem::path& path) {
    constexpr const char* kStep = "read datafile";
    // Opened without waiting, so a FIFO cannot block the open.
    const base::UniqueFd fd(base::OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsOpen()) throw base::SystemError(kStep, path, errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) throw base::SystemError(kStep, path, errno);
    // Opening a directory read-only succeeds, so it has to be turned down here to get its own
    // error.
    if (S_ISDIR(st.st_mode)) throw base::SystemError(kStep, path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw base::SystemError(kStep, path, EINVAL, "not a regular file");
    const auto tooLarge = [&](int64_t size) {
        return base::SystemError(kStep, path, EFBIG,
                                 fmt::format("it is {} bytes, more than the {} a datafile may have",
                                             size, kMaxDatFileSize));
    };
    if (st.st_size > kMaxDatFileSize) throw tooLarge(st.st_size);
    // The extra byte shows growth: a file of exactly kMaxDatFileSize at fstat that has grown since
    // yields one byte more than the limit and fails the check after the read.
    std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t got = base::PReadFull(fd.Get(), bytes.data(), bytes.size(), 0);
    if (got < 0) throw base::SystemError(kStep, path, errno);
    if (got > kMaxDatFileSize) throw tooLarge(got);
    // Drops the spare byte, and the zeros left over if the file shrank since fstat, so that the
    // parser sees only what was read.
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

// Where a byte offset lies, as editors count: line and column from 1.
struct Place {
    int64_t Line = 1;
    int64_t Column = 1;
};

Place PlaceOf(std::string_view text, ptrdiff_t offset) {
    Place place;
    const size_t end = std::min(text.size(), static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)));
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++place.Line;
            place.Column = 1;
        } else {
            ++place.Column;
        }
    }
    return place;
}

// Turns nodes into values and reports failures with their line. It borrows both the path and the
// text, so both must outlive it.
class Reader {
public:
    Reader(const std::filesystem::path& path, std::string_view text) : m_path(path), m_text(text) {}

    [[noreturn]] void Fail(const pugi::xml_node& node, const std::string& what) const {
        throw Error(fmt::format("datafile {}, line {}: {}", m_path.string(),
                                PlaceOf(m_text, node.offset_debug()).Line, what));
    }

    // Only a missing attribute fails here; an empty one comes back as "" for the caller to judge.
    std::string Text(const pugi::xml_node& node, const char* attribute) const {
        const pugi::xml_attribute a = node.attribute(attribute);
        if (!a) Fail(node, fmt::format("<{}> has no {}", node.name(), attribute));
        return a.value();
    }

    template <size_t N>
    void HexOf(const pugi::xml_node& rom, const char* attribute,
               std::array<unsigned char, N>& out) const {
        // The array's size sets how many digits the error names: 8 for the 4 bytes of a crc.
        if (!ParseHex(Text(rom, attribute), out))
            Fail(rom, fmt::format("the {} of <rom> is not {} hex digits", attribute, 2 * N));
    }

    DatRom Rom(const pugi::xml_node& rom) const {
        DatRom out;
        out.Name = Text(rom, "name");
        const std::string size = Text(rom, "size");
        const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), out.Size);
        // The number must fill the whole attribute: "12 KB" stops at the blank and is refused, as
        // are an empty string, a negative number and one too large for the type.
        if (ec != std::errc() || end != size.data() + size.size() || out.Size < 0)
            Fail(rom, "the size of <rom> is not a number of bytes");
        std::array<unsigned char, 4> crc{};
        HexOf(rom, "crc", crc);
        // The first byte becomes the highest, so the bytes 01 02 03 04 give 0x01020304. Each is
        // widened before the shift, since shifting a promoted int by 24 could reach its sign bit.
        out.Hashes.Crc32 = static_cast<uint32_t>(crc[0]) << 24 |
                           static_cast<uint32_t>(crc[1]) << 16 |
                           static_cast<uint32_t>(crc[2]) << 8 | crc[3];
        HexOf(rom, "md5", out.Hashes.Md5);
        HexOf(rom, "sha1", out.Hashes.Sha1);
        return out;
    }

private:
    const std::filesystem::path& m_path;
    std::string_view m_text;
};

}  // namespace

DatFile DatFile::Load(const std::filesystem::path& path) {
    const std::string text = ReadBounded(path);
    pugi::xml_document document;
    // Parsed from a copy, so offsets still count in the text as it was read. No DOCTYPE is
    // parsed, so no entity can expand.
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed) {
        const Place at = PlaceOf(text, parsed.offset);
        throw Error(fmt::format("datafile {} is not XML: {} at line {}, column {}", path.string(),
                                parsed.description(), at.Line, at.Column));
    }
    const pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != "datafile") {
        throw Error(
            fmt::format("datafile {} is not a Logiqx datafile: its root is <{}>, not "
                        "<datafile>",
                        path.string(), root.name()));
    }

    const Reader reader(path, text);
    DatFile dat;
    for (const pugi::xml_node& game : root.children()) {
        const std::string_view kind = game.name();
        // Later versions of the format call a game a machine.
        if (kind != "game" && kind != "machine") continue;
        DatGame out;
        out.Name = reader.Text(game, "name");
        for (const pugi::xml_node& rom : game.children("rom")) {
            // Skipped before Rom sees it, because Rom would throw for an entry without digests. A
            // rom with no status reads as "" and is kept.
            if (std::string_view(rom.attribute("status").value()) == "nodump") continue;
            out.Roms.push_back(reader.Rom(rom));
        }
        dat.m_games.push_back(std::move(out));
    }
    if (dat.m_games.empty()) throw Error("datafile " + path.string() + " lists no game");
    return dat;
}

// An entry of another size is never considered. The first one agreeing in all three digests wins
// at once, wherever it stands; failing that, the first with the same SHA-1, then the first that
// shares the name or at least one other digest. With none of these the result's Game stays null.
DatMatch DatFile::Match(std::string_view name, int64_t size, const Digests& digests) const {
    auto disagreeing = [&](const DatRom& rom) {
        std::vector<DigestKind> kinds;
        if (rom.Hashes.Crc32 != digests.Crc32) kinds.push_back(DigestKind::Crc32);
        if (rom.Hashes.Md5 != digests.Md5) kinds.push_back(DigestKind::Md5);
        if (rom.Hashes.Sha1 != digests.Sha1) kinds.push_back(DigestKind::Sha1);
        return kinds;
    };
    DatMatch bySha1, byOther;
    for (const DatGame& game : m_games) {
        for (const DatRom& rom : game.Roms) {
            if (rom.Size != size) continue;
            std::vector<DigestKind> kinds = disagreeing(rom);
            if (kinds.empty()) return {DatVerdict::Matches, &game, &rom, {}};
            const bool sha1 = rom.Hashes.Sha1 == digests.Sha1;
            DatMatch& slot = sha1 ? bySha1 : byOther;
            // The scan goes on even when both slots are taken, as a later entry may still match in
            // full.
            if (slot.Game != nullptr) continue;  // the first such entry is the one named
            // Fewer than 3 disagreeing kinds means that at least one digest agrees: with only the
            // CRC equal, kinds holds 2 and the entry is kept. Equal size alone is not enough to
            // name an entry.
            if (sha1 || rom.Name == name || kinds.size() < 3)
                slot = {DatVerdict::Disagrees, &game, &rom, std::move(kinds)};
        }
    }
    if (bySha1.Game != nullptr) return bySha1;
    return byOther;
}

}  // namespace pelta::operations
