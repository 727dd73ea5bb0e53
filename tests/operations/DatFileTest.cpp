/*
 * Writes small datafiles to a temporary folder, loads them with DatFile::Load and checks either
 * what Match says about an image or the exact text of the error. Make and Rom produce digests and
 * the <rom> line that lists them, so a test can change one digest or attribute and leave the rest
 * valid. Matching is tried on one loaded datafile with two games. The error tests split in two:
 * text that was read but is no usable datafile, and paths refused before any text is read.
 */
#include "operations/DatFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

using testing::ErrorOf;

// Fills each digest with one repeated byte, so its hex text is predictable: 0xA1 gives an MD5 of
// "a1" sixteen times, which the error cases search for.
Digests Make(uint32_t crc, unsigned char md5, unsigned char sha1) {
    Digests d;
    d.Crc32 = crc;
    d.Md5.fill(md5);
    d.Sha1.fill(sha1);
    return d;
}

// Returns one complete line ending in a newline, which the line numbers in the expected errors
// count on. `upper` turns the hex digits to capitals, as a datafile may have them; the name is not
// escaped, so it must hold no XML special characters.
std::string Rom(const std::string& name, int64_t size, const Digests& d, bool upper = false) {
    std::string crc = Crc32Hex(d.Crc32), md5 = Hex(d.Md5), sha1 = Hex(d.Sha1);
    if (upper) {
        for (std::string* s : {&crc, &md5, &sha1})
            for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "    <rom name=\"" + name + "\" size=\"" + std::to_string(size) + "\" crc=\"" + crc +
           "\" md5=\"" + md5 + "\" sha1=\"" + sha1 + "\"/>\n";
}

const Digests kAlpha = Make(0x11111111, 0xA1, 0xB1);
const Digests kBeta = Make(0x22222222, 0xA2, 0xB2);

class DatFileTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& text, const char* name = "disc.dat") {
        const auto path = m_dir / name;
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the path is returned. A second call with the same name replaces the first
        // text.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string LoadError(const std::string& text) {
        const auto path = Write(text);
        return ErrorOf([&] { DatFile::Load(path); });
    }
    testing::TempDir m_dir;
};

TEST_F(DatFileTest, MatchesBySizeAndSha1ThenChecksTheOthers) {
    // Alpha's digests are in capitals and Beta sits in a <machine> instead of a <game>; both must
    // load. "lost.iso" has no digests at all, which is accepted here because its status is
    // "nodump".
    const DatFile dat = DatFile::Load(
        Write("<?xml version=\"1.0\"?>\n<datafile>\n  <header><name>Discs</name></header>\n"
              "  <game name=\"Alpha (World)\">\n" +
              Rom("alpha.iso", 1000, kAlpha, true) + "  </game>\n  <machine name=\"Beta\">\n" +
              Rom("beta track 1.bin", 5, Make(3, 3, 3)) + Rom("beta.iso", 2000, kBeta) +
              "    <rom name=\"lost.iso\" size=\"2000\" status=\"nodump\"/>\n  </machine>\n"
              "</datafile>\n"));
    ASSERT_EQ(dat.Games().size(), 2u);

    auto with = [](Digests d, auto change) {
        change(d);
        return d;
    };
    const Digests crcOff = with(kAlpha, [](Digests& d) { d.Crc32 ^= 1; });
    // One bit flips in the last byte of the MD5 and, below, in the first byte of the SHA-1, so a
    // comparison that skips an end of the digest would be noticed.
    const Digests md5Off = with(kAlpha, [](Digests& d) { d.Md5[15] ^= 1; });
    const Digests sha1Off = with(kAlpha, [](Digests& d) { d.Sha1[0] ^= 1; });
    const Digests allOff = Make(9, 9, 9);
    using K = DigestKind;
    struct Case {
        const char* name;
        std::string image;
        int64_t size;
        Digests digests;
        DatVerdict verdict;
        const char* game;
        std::vector<DigestKind> disagreeing;
    };
    // The size must agree in every case: 999 finds nothing although name and digests fit. With the
    // SHA-1 off, an entry of the right size is still found by its other digests or by its name,
    // and the result lists what disagrees. "lost.iso" fits by name and size but has no digests to
    // compare, so it counts as no entry.
    const std::array<Case, 10> cases{{
        {"all three agree", "mine.iso", 1000, kAlpha, DatVerdict::Matches, "Alpha (World)", {}},
        {"a later game", "b.iso", 2000, kBeta, DatVerdict::Matches, "Beta", {}},
        {"wrong size", "alpha.iso", 999, kAlpha, DatVerdict::NoEntry, nullptr, {}},
        {"CRC32 disagrees",
         "mine.iso",
         1000,
         crcOff,
         DatVerdict::Disagrees,
         "Alpha (World)",
         {K::Crc32}},
        {"MD5 disagrees",
         "mine.iso",
         1000,
         md5Off,
         DatVerdict::Disagrees,
         "Alpha (World)",
         {K::Md5}},
        {"SHA-1 disagrees, same name",
         "alpha.iso",
         1000,
         sha1Off,
         DatVerdict::Disagrees,
         "Alpha (World)",
         {K::Sha1}},
        {"SHA-1 disagrees, the others agree",
         "mine.iso",
         1000,
         sha1Off,
         DatVerdict::Disagrees,
         "Alpha (World)",
         {K::Sha1}},
        {"nothing agrees but the name",
         "alpha.iso",
         1000,
         allOff,
         DatVerdict::Disagrees,
         "Alpha (World)",
         {K::Crc32, K::Md5, K::Sha1}},
        {"nothing agrees", "mine.iso", 1000, allOff, DatVerdict::NoEntry, nullptr, {}},
        {"a rom without dump", "lost.iso", 2000, allOff, DatVerdict::NoEntry, nullptr, {}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DatMatch m = dat.Match(c.image, c.size, c.digests);
        EXPECT_EQ(m.Verdict, c.verdict);
        // Game is null when no entry was found. The dash replaces null on both sides, because a
        // string cannot be compared with a null pointer.
        EXPECT_EQ(m.Game ? m.Game->Name : "-", c.game ? c.game : "-");
        EXPECT_EQ(m.Disagreeing, c.disagreeing);
    }
}

TEST_F(DatFileTest, RefusesWhatIsNoDatafileNamingWhere) {
    const std::string rom = Rom("a.iso", 10, kAlpha);
    auto datafile = [](const std::string& inside) {
        return "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"A\">\n" + inside +
               "</game>\n</datafile>\n";
    };
    auto without = [&](const std::string& attribute) {
        const size_t at = rom.find(" " + attribute + "=\"");
        // Cuts from the blank before the attribute to just behind its closing quote. The inner
        // find gives the opening quote, the outer one the closing quote, and the last + 1 steps
        // over it.
        return datafile(rom.substr(0, at) + rom.substr(rom.find('"', rom.find('"', at) + 1) + 1));
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = rom;
        // `from` must occur in the line: replace throws when find returns npos.
        text.replace(text.find(from), from.size(), to);
        return datafile(text);
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // after "datafile PATH"
    };
    const std::vector<Case> cases{
        {"empty", "", " is not XML: No document element found at line 1, column 1"},
        {"not XML", "PK\x03\x04 zip bytes",
         " is not XML: No document element found at line 1, column 15"},
        {"cut short", datafile(rom).substr(0, 70),
         " is not XML: Error parsing start element tag at line 4, column 21"},
        {"another root", "<?xml version=\"1.0\"?>\n<html><game name=\"A\"/></html>",
         " is not a Logiqx datafile: its root is <html>, not <datafile>"},
        {"no game", "<datafile>\n<header/>\n</datafile>", " lists no game"},
        {"a game without name", "<datafile>\n<game>\n" + rom + "</game>\n</datafile>",
         ", line 2: <game> has no name"},
        {"no name", without("name"), ", line 4: <rom> has no name"},
        {"no size", without("size"), ", line 4: <rom> has no size"},
        {"no crc", without("crc"), ", line 4: <rom> has no crc"},
        {"no md5", without("md5"), ", line 4: <rom> has no md5"},
        {"no sha1", without("sha1"), ", line 4: <rom> has no sha1"},
        {"size not a number", replaced("size=\"10\"", "size=\"10k\""),
         ", line 4: the size of <rom> is not a number of bytes"},
        {"negative size", replaced("size=\"10\"", "size=\"-1\""),
         ", line 4: the size of <rom> is not a number of bytes"},
        {"short crc", replaced("crc=\"11111111\"", "crc=\"1111111\""),
         ", line 4: the crc of <rom> is not 8 hex digits"},
        {"md5 not hex", replaced("md5=\"a1", "md5=\"g1"),
         ", line 4: the md5 of <rom> is not 32 hex digits"},
        {"sha1 too long", replaced("sha1=\"b1", "sha1=\"b1b1"),
         ", line 4: the sha1 of <rom> is not 40 hex digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadError(c.text), "datafile " + (m_dir / "disc.dat").string() + c.error);
    }
}

TEST_F(DatFileTest, RefusesAHugeFileOrNoFileBeforeReadingIt) {
    const auto huge = m_dir / "huge.dat";
    std::ofstream(huge) << "<datafile>";
    std::filesystem::resize_file(huge, kMaxDatFileSize + 1);  // sparse: costs no disk
    const auto fifo = m_dir / "fifo.dat";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // loader that simply opened the path would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string reason;
    };
    // The size limit is 64 MiB, or 67108864 bytes, and the file is one byte above it. The last two
    // reasons are the system's own error texts.
    const std::array<Case, 4> cases{{
        {"too large", huge, "it is 67108865 bytes, more than the 67108864 a datafile may have"},
        {"a FIFO", fifo, "not a regular file"},
        {"a folder", m_dir.Path(), "Is a directory"},
        {"missing", m_dir / "none.dat", "No such file or directory"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf([&] { DatFile::Load(c.path); }),
                  "Cannot read datafile " + c.path.string() + ": " + c.reason);
    }
}

}  // namespace
}  // namespace pelta::operations
