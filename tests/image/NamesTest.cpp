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

}  // namespace
}  // namespace pelta::image
