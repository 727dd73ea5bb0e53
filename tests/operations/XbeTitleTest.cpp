#include "operations/XbeTitle.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "image/MemorySource.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

// An XBE-shaped file: byte 280 = low, the title as UTF-16LE units at 268 + low, the rest 0xAA.
std::string Xbe(std::u16string title, unsigned char low = 0x90, size_t size = 4096) {
    std::string bytes(size, '\xAA');
    bytes[280] = static_cast<char>(low);
    const size_t field = 268 + low;
    for (size_t i = 0; i < 40 && field + 2 * i + 1 < size; ++i) {
        const char16_t unit = i < title.size() ? title[i] : u'\0';
        bytes[field + 2 * i] = static_cast<char>(unit & 0xFF);
        bytes[field + 2 * i + 1] = static_cast<char>(unit >> 8);
    }
    return bytes;
}

std::string ReadFromImage(const std::string& xbe, int64_t fileSize = -1) {
    std::vector<std::byte> bytes(2048 * 3, std::byte{0});
    std::memcpy(bytes.data() + 2048, xbe.data(), std::min(xbe.size(), bytes.size() - 2048));
    image::MemorySource source(bytes);
    image::DirEntry entry;
    entry.StartSector = 1;
    entry.FileSize = fileSize < 0 ? static_cast<int64_t>(xbe.size()) : fileSize;
    return ReadXbeTitle(source, entry);
}

TEST(ReadXbeTitle, TakesEveryNonZeroByteOfTheField) {
    struct Case {
        const char* name;
        std::u16string title;
        std::string expected;
    };
    const std::array<Case, 5> cases = {{
        {"plain", u"Nova", "Nova"},
        {"units of 256 and more give both bytes", u"\u4e2d\u0141", "\x2d\x4e\x41\x01"},
        {"a unit with a zero low byte gives one", u"\u2100", "\x21"},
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
    xbe[491] = 'L';
    EXPECT_EQ(ReadFromImage(xbe), "FL");
    EXPECT_EQ(ReadFromImage(Xbe(u"Moved", 0x10)), "Moved");
    // Nothing beyond the entry's own bytes is part of its title.
    EXPECT_EQ(ReadFromImage(Xbe(u"Cut"), 450), "");
    EXPECT_EQ(ReadFromImage(Xbe(u"Cut"), 100), "");
}

class WriteXbeTitleTest : public ::testing::Test {
protected:
    std::filesystem::path Put(const std::string& bytes) {
        const auto path = m_dir / "default.xbe";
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
    EXPECT_EQ(after.substr(412, 80), std::string("N\0e\0w\0", 6) + std::string(74, '\0'));
    EXPECT_EQ(after.substr(0, 412), before.substr(0, 412));
    EXPECT_EQ(after.substr(492), before.substr(492));
}

TEST_F(WriteXbeTitleTest, WritesWhatTheReadFindsAndNeverMoreThan40Characters) {
    const auto path = Put(Xbe(u"Old", 0x20));
    WriteXbeTitle(path, std::string(45, '\xe9'));
    const std::string after = testing::ReadAll(path);
    EXPECT_EQ(ReadFromImage(after), std::string(40, '\xe9'));
    EXPECT_EQ(after[268 + 0x20 + 80], '\xAA');
}

TEST_F(WriteXbeTitleTest, LeavesFilesTooSmallForTheFieldUnchanged) {
    for (size_t size : {size_t{0}, size_t{200}, size_t{281}, size_t{491}}) {
        SCOPED_TRACE(size);
        const std::string before = Xbe(u"Old").substr(0, size);
        const auto path = Put(before);
        WriteXbeTitle(path, "New");
        EXPECT_EQ(testing::ReadAll(path), before);
    }
    const auto exact = Put(Xbe(u"Old").substr(0, 492));
    WriteXbeTitle(exact, "New");
    EXPECT_EQ(testing::ReadAll(exact).substr(412, 6), std::string("N\0e\0w\0", 6));
}

TEST_F(WriteXbeTitleTest, MissingFileIsIgnored) {
    EXPECT_NO_THROW(WriteXbeTitle(m_dir / "none.xbe", "New"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "none.xbe"));
}

}  // namespace
}  // namespace pelta::operations
