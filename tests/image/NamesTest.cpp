#include "image/Names.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace pelta::image {
namespace {

TEST(NameRule, RefusesOnlyWhatNoHostFileCanBeCalled) {
    struct Case {
        std::string raw;
        const char* why;  // nullptr: the name is fine
        bool showName = false;
    };
    const std::array<Case, 12> cases{{
        {"", "is empty"},
        {".", "is \".\""},
        {"..", "is \"..\""},
        {"a/b", "holds \"/\"", true},
        {"/", "holds \"/\"", true},
        {"a\\b", "holds \"\\\"", true},
        {std::string("a\0b", 3), "holds a zero byte", true},
        {std::string("a/\0", 3), "holds a zero byte", true},
        // Only the whole name is reserved; other bytes are the console check's business.
        {"...", nullptr},
        {".a", nullptr},
        {"a\x01\x7F\xE9", nullptr},
        {"DEFAULT.XBE", nullptr},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const std::optional<NameFault> fault = FindNameFault(c.raw);
        ASSERT_EQ(fault.has_value(), c.why != nullptr);
        if (!fault) continue;
        EXPECT_EQ(fault->Why, c.why);
        EXPECT_EQ(fault->ShowName, c.showName);
    }
}

// The order the console finds names in: a table sorted any other way hides some of its names
// from it, and the writer and the lookup must agree with the tables.
TEST(NameOrder, UpperCasesOnlyAToZAndComparesBytesUnsigned) {
    struct Case {
        std::string a, b;
        int order;  // the sign of CompareNames(a, b)
    };
    const std::array<Case, 8> cases{{
        {"default.xbe", "DEFAULT.XBE", 0},
        {"a", "B", -1},
        {"_", "a", 1},        // '_' lies between 'Z' and 'a': after every letter
        {"z", "[", -1},       // '[' follows 'Z', so it follows 'z' too
        {"z", "\xE9", -1},    // bytes above 0x7F after every ASCII byte
        {"\xE9", "\xC9", 1},  // only a to z have a case
        {"AB", "abc", -1},    // a name before every longer name it begins
        {"", "a", -1},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        const int order = CompareNames(c.a, c.b);
        EXPECT_EQ((order > 0) - (order < 0), c.order);
        EXPECT_EQ(SameName(c.a, c.b), c.order == 0);
        EXPECT_EQ(CompareNames(c.b, c.a) < 0, c.order > 0);
    }
}

}  // namespace
}  // namespace pelta::image
