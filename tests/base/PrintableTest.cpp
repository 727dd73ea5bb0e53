#include "base/Printable.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace pelta::base {
namespace {

TEST(Printable, ShowsEveryControlCharacterAsItsCode) {
    struct Case {
        const char* name;
        std::string in;
        std::string cp1252;  // base::PrintableCp1252(in)
        std::string utf8;    // base::PrintableUtf8(in)
    };
    const std::array<Case, 7> cases{{
        {"plain text", "Halo 2.iso", "Halo 2.iso", "Halo 2.iso"},
        {"escape sequence", "a\x1b[2Jb", "a\\x1B[2Jb", "a\\x1B[2Jb"},
        {"line breaks and NUL", std::string("x\r\n\0y", 5), "x\\x0D\\x0A\\x00y",
         "x\\x0D\\x0A\\x00y"},
        {"DEL", "a\x7f", "a\\x7F", "a\\x7F"},
        // 0x80 is the euro sign in Windows-1252, 0x9D one of its unassigned (C1) codes.
        {"Windows-1252 high bytes", "\x80\x9d\xe9", "\xe2\x82\xac\\x9D\xc3\xa9", "\\x80\\x9D\\xE9"},
        {"UTF-8 C1 control (CSI)",
         "\xc2\x9b"
         "1m",
         "\xc3\x82\xe2\x80\xba"
         "1m",
         "\\x9B1m"},
        {"valid UTF-8 kept", "\xe6\x97\xa5\xe6\x9c\xac",
         "\xc3\xa6\xe2\x80\x94\xc2\xa5\xc3\xa6\xc5\x93\xc2\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::PrintableCp1252(c.in), c.cp1252);
        EXPECT_EQ(base::PrintableUtf8(c.in), c.utf8);
    }
}

TEST(Printable, AMessageKeepsItsLineFeedsAndNothingElse) {
    // Our own messages break lines with LF; a CR or an escape sequence quoted in them is shown.
    EXPECT_EQ(base::PrintableMessage("Socket Error # 111\nConnection refused."),
              "Socket Error # 111\nConnection refused.");
    EXPECT_EQ(base::PrintableMessage("Cannot create file /x/a\x1b[2J\rb: Denied\n"),
              "Cannot create file /x/a\\x1B[2J\\x0Db: Denied\n");
    // Escaped text passes unchanged, so a message escaped twice reads the same.
    EXPECT_EQ(base::PrintableMessage(base::PrintableUtf8("a\x1b")), "a\\x1B");
}

TEST(Printable, CapsLongTextWithoutCuttingACharacter) {
    EXPECT_EQ(base::Capped("short", 10), "short");
    const std::string cut =
        base::Capped(std::string(5, 'a') + "\xc3\xa9" + std::string(100, 'b'), 6);
    EXPECT_EQ(cut, "aaaaa... (102 more bytes cut)");
}

}  // namespace
}  // namespace pelta::base
