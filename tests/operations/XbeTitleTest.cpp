/*
 * Checks how an XBE's title is read from an image and rewritten in a file, where the title is a
 * field of 40 UTF-16LE units whose place depends on a byte of the file itself. The read tests put
 * a made-up XBE one sector into an in-memory image and describe it with a directory entry. The
 * write tests change real files in a temporary directory and compare the bytes around the field as
 * well as those in it. Both sides share one builder for the made-up file, so a written title can
 * also be passed back through the reader.
 */
#include "operations/XbeTitle.h"

#include <fcntl.h>

#include <array>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "base/UniqueFd.h"
#include "image/MemorySource.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

// An XBE-shaped file: byte 280 = low, the title as UTF-16LE units at 268 + low, the rest 0xAA.
std::string Xbe(std::u16string title, unsigned char low = 0x90, size_t size = 4096) {
    // The 0xAA filler is neither zero nor part of a test title, so a write that strays outside the
    // field, or a read that starts in the wrong place, shows up.
    std::string bytes(size, '\xAA');
    bytes[280] = static_cast<char>(low);
    // With the default 0x90 the field starts at 268 + 144 = 412; with 0x20 it starts at 300. A low
    // of 12 or less would lay the title over byte 280 itself.
    const size_t field = 268 + low;
    // All 40 units are written, zeros after the title's end, unless the file is too short to hold
    // them.
    for (size_t i = 0; i < 40 && field + 2 * i + 1 < size; ++i) {
        const char16_t unit = i < title.size() ? title[i] : u'\0';
        bytes[field + 2 * i] = static_cast<char>(unit & 0xFF);
        bytes[field + 2 * i + 1] = static_cast<char>(unit >> 8);
    }
    return bytes;
}

// Puts the file at sector 1 of a three-sector image and reads its title through an entry. A
// negative fileSize means the real size; a smaller one makes the entry end early while the bytes
// after it are still in the image.
std::string ReadFromImage(const std::string& xbe, int64_t fileSize = -1) {
    std::vector<std::byte> bytes(2048 * 3, std::byte{0});
    std::memcpy(bytes.data() + 2048, xbe.data(), std::min(xbe.size(), bytes.size() - 2048));
    image::MemorySource source(bytes);
    image::DirEntry entry;
    entry.StartSector = 1;
    entry.FileSize = fileSize < 0 ? static_cast<int64_t>(xbe.size()) : fileSize;
    return ReadXbeTitle(source, entry);
}

TEST(ReadXbeTitle, ReadsTheFieldAsUtf16DroppingZeroUnits) {
    struct Case {
        const char* name;
        std::u16string title;
        std::string expected;
    };
    // A surrogate without its partner reads as U+FFFD, and the characters around it survive. The
    // row with embedded zeros gives its length of 4, since the string would otherwise end at the
    // first zero. The 40-unit row has no terminator, so the reader has to stop at the field's end.
    const std::array<Case, 8> cases = {{
        {"plain", u"Nova", "Nova"},
        {"units of 256 and more are their characters", u"\u4e2d\u0141", "\u4e2d\u0141"},
        {"a unit with a zero low byte", u"\u2100", "\u2100"},
        {"a surrogate pair is one character", u"\U0001F3AE!", "\U0001F3AE!"},
        {"an unpaired surrogate", std::u16string{u'A', char16_t{0xD800}, u'B'}, "A\uFFFDB"},
        {"a low surrogate first", std::u16string{char16_t{0xDC00}, u'B'}, "\uFFFDB"},
        {"embedded zero units leave no gap", std::u16string(u"A\0\0B", 4), "AB"},
        {"full 40 units", std::u16string(40, u'Z'), std::string(40, 'Z')},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadFromImage(Xbe(c.title)), c.expected);
    }
}

TEST(ReadXbeTitle, FieldFollowsTheCertificateAddressByte) {
    // 0x90 puts the field at 412..491; another low byte moves it.
    std::string xbe(4096, '\0');
    xbe[280] = '\x90';
    xbe[412] = 'F';
    // Byte 491 is 412 + 79, the last of the field. 'L' is 0x4C, so the last unit is 0x4C00, and
    // the 38 zero units between it and 'F' are dropped.
    xbe[491] = 'L';  // the high byte of the last unit
    EXPECT_EQ(ReadFromImage(xbe), "F\u4c00");
    EXPECT_EQ(ReadFromImage(Xbe(u"Moved", 0x10)), "Moved");
    // Nothing beyond the entry's own bytes is part of its title.
    EXPECT_EQ(ReadFromImage(Xbe(u"Cut"), 450), "");
    // An entry of 450 bytes ends inside the field, which runs to 491; one of 100 bytes ends before
    // the address byte at 280. Both give an empty title rather than a partial one or an error.
    EXPECT_EQ(ReadFromImage(Xbe(u"Cut"), 100), "");
}

class WriteXbeTitleTest : public ::testing::Test {
protected:
    std::filesystem::path Put(const std::string& bytes) {
        const auto path = m_dir / "default.xbe";
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned. Truncating lets one test use the same name for case after case.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    testing::TempDir m_dir;
};

TEST_F(WriteXbeTitleTest, ThreeCharactersClearTheOldTitle) {
    const std::string before = Xbe(u"A long old title of many letters");
    const auto path = Put(before);
    WriteXbeTitle(path, "New");
    const std::string after = testing::ReadAll(path);
    ASSERT_EQ(after.size(), before.size());
    // The old title took 64 of the field's 80 bytes and the new one takes 6, so the other 74 have
    // to be zeroed or old letters would follow the new title. The explicit length of 6 keeps the
    // zero bytes inside the literal.
    EXPECT_EQ(after.substr(412, 80), std::string("N\0e\0w\0", 6) + std::string(74, '\0'));
    EXPECT_EQ(after.substr(0, 412), before.substr(0, 412));
    EXPECT_EQ(after.substr(492), before.substr(492));
}

// Each character's UTF-16 units, little-endian, then zeros; what is written reads back the same.
TEST_F(WriteXbeTitleTest, WritesUtf16UnitsThatReadBackAsTheSameTitle) {
    struct Case {
        const char* name;
        std::string title;     // UTF-8
        std::u16string units;  // expected in the field
    };
    const std::string emoji = "\U0001F3AE";  // one character, two units
    std::string accents;
    // Forty characters of two UTF-8 bytes each are 80 bytes but only 40 units: the limit counts
    // units, not bytes.
    for (int i = 0; i < 40; ++i) accents += "\u00e9";
    const std::array<Case, 9> cases = {{
        {"ASCII", "Halo 2", u"Halo 2"},
        {"Latin-1: one byte per unit, as before", "Caf\u00e9 No\u00ebl", u"Caf\u00e9 No\u00ebl"},
        {"euro sign is U+20AC", "\u20ac 5", u"\u20ac 5"},
        {"CJK", "\u4e2d\u6587\u6e38\u620f", u"\u4e2d\u6587\u6e38\u620f"},
        {"surrogate pair", emoji + " Game", u"\U0001F3AE Game"},
        {"40 units", std::string(40, 'x'), std::u16string(40, u'x')},
        {"38 units and a pair make 40", std::string(38, 'x') + emoji,
         std::u16string(38, u'x') + u"\U0001F3AE"},
        {"40 units of two UTF-8 bytes each", accents, std::u16string(40, u'\u00e9')},
        {"empty clears the field", "", u""},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Here the field lies at 300 to 379, so a writer that assumed the usual 412 would fail.
        const std::string before = Xbe(u"A long old title of many letters", 0x20);
        const auto path = Put(before);
        WriteXbeTitle(path, c.title);
        const std::string after = testing::ReadAll(path);
        std::string field(80, '\0');
        for (size_t i = 0; i < c.units.size(); ++i) {
            field[2 * i] = static_cast<char>(c.units[i] & 0xFF);
            field[2 * i + 1] = static_cast<char>(c.units[i] >> 8);
        }
        const size_t at = 268 + 0x20;
        EXPECT_EQ(after.substr(at, 80), field);
        EXPECT_EQ(after.substr(0, at), before.substr(0, at));
        EXPECT_EQ(after.substr(at + 80), before.substr(at + 80));
        EXPECT_EQ(ReadFromImage(after), c.title);
    }
}

TEST_F(WriteXbeTitleTest, RefusesTitlesTheFieldCannotHoldAndLeavesTheFileAlone) {
    const std::string emoji = "\U0001F3AE";
    const std::array<std::pair<const char*, std::string>, 3> cases = {{
        {"41 units", std::string(41, 'x')},
        {"39 units and a pair make 41", std::string(39, 'x') + emoji},
        {"not UTF-8", "Caf\xe9"},
    }};
    for (const auto& [name, title] : cases) {
        SCOPED_TRACE(name);
        const std::string before = Xbe(u"Old");
        const auto path = Put(before);
        try {
            WriteXbeTitle(path, title);
            // This records the failure and carries on, so the file's contents are still compared
            // below.
            ADD_FAILURE() << "not refused";
        } catch (const Error& e) {
            const std::string text = e.what();
            // The length tells the rows apart: the two overlong titles have 41 and 43 bytes, the
            // malformed one 4. The 43-byte title still needs 41 units, as its last character takes
            // four bytes but two units.
            EXPECT_NE(text.find(title.size() > 10 ? "at most 40" : "not valid UTF-8"),
                      std::string::npos)
                << text;
            if (title.size() > 10) {
                EXPECT_NE(text.find("needs 41"), std::string::npos) << text;
            }
        }
        EXPECT_EQ(testing::ReadAll(path), before);
    }
}

// The title goes through the descriptor: a symbolic link put at the name in the meantime (or
// found there by the path form) never receives it.
TEST_F(WriteXbeTitleTest, NeverWritesThroughASymbolicLinkAtTheName) {
    const std::string before = Xbe(u"Old");
    const auto outside = m_dir / "outside.bin";
    std::ofstream(outside, std::ios::binary) << before;
    const auto path = Put(before);
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.IsOpen());
    // The descriptor still refers to the removed file, while its name now leads to the file
    // outside. Writing by descriptor therefore has to leave the outside file alone.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(outside, path);
    WriteXbeTitle(fd.Get(), "New", path);
    ASSERT_EQ(fd.Reset(), 0);
    EXPECT_EQ(testing::ReadAll(outside), before);

    // The path form meets the link when it opens the name; it neither follows it nor throws.
    WriteXbeTitle(path, "New");
    EXPECT_EQ(testing::ReadAll(outside), before);
}

TEST_F(WriteXbeTitleTest, LeavesFilesTooSmallForTheFieldUnchanged) {
    // The sizes are an empty file, one that ends before the address byte at 280, one that ends
    // just after it, and one a single byte short of the field's end at 412 + 80 = 492.
    for (size_t size : {size_t{0}, size_t{200}, size_t{281}, size_t{491}}) {
        SCOPED_TRACE(size);
        const std::string before = Xbe(u"Old").substr(0, size);
        const auto path = Put(before);
        WriteXbeTitle(path, "New");
        EXPECT_EQ(testing::ReadAll(path), before);
    }
    // At 492 bytes the field just fits, so the title is written.
    const auto exact = Put(Xbe(u"Old").substr(0, 492));
    WriteXbeTitle(exact, "New");
    EXPECT_EQ(testing::ReadAll(exact).substr(412, 6), std::string("N\0e\0w\0", 6));
}

TEST_F(WriteXbeTitleTest, MissingFileIsIgnored) {
    // A missing file is no error, and the write must not create one.
    EXPECT_NO_THROW(WriteXbeTitle(m_dir / "none.xbe", "New"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "none.xbe"));
}

}  // namespace
}  // namespace pelta::operations
