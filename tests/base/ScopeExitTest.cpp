#include "base/ScopeExit.h"

#include <array>
#include <stdexcept>

#include <gtest/gtest.h>

namespace pelta::base {
namespace {

struct Ran {
    bool exit = false;
    bool failure = false;
};

// A scope holding both guards, left normally or by an exception.
Ran LeaveScope(bool throws) {
    Ran ran;
    try {
        const ScopeExit exit([&] { ran.exit = true; });
        const OnFailure failure([&] { ran.failure = true; });
        if (throws) throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    return ran;
}

TEST(ScopeExit, RunsAlwaysAndOnFailureOnlyWhenAnExceptionLeavesTheScope) {
    struct Case {
        const char* name;
        bool throws;
    };
    for (const Case& c :
         std::array<Case, 2>{{{"left normally", false}, {"left by a throw", true}}}) {
        SCOPED_TRACE(c.name);
        const Ran ran = LeaveScope(c.throws);
        EXPECT_TRUE(ran.exit);
        EXPECT_EQ(ran.failure, c.throws);
    }
}

// Cleanup that itself runs while an exception unwinds: its own guarded steps are judged by
// their own scope, not by the exception passing through.
struct UndoneWhileUnwinding {
    std::array<Ran, 2>& ran;
    ~UndoneWhileUnwinding() {
        ran[0] = LeaveScope(false);
        ran[1] = LeaveScope(true);
    }
};

TEST(ScopeExit, OnFailureMadeDuringUnwindingRunsOnlyForItsOwnThrow) {
    std::array<Ran, 2> ran;
    try {
        const UndoneWhileUnwinding undo{ran};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ran[0].exit);
    EXPECT_FALSE(ran[0].failure);
    EXPECT_TRUE(ran[1].exit);
    EXPECT_TRUE(ran[1].failure);
}

}  // namespace
}  // namespace pelta::base
