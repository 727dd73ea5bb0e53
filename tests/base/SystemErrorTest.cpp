/*
 * Builds SystemError from a step, a path and an errno value, with or without a reason of its own,
 * and checks the full message and the number kept beside it.
 */
#include "base/SystemError.h"

#include <array>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace pelta::base {
namespace {

TEST(SystemError, SaysTheStepThePathAndTheReasonAndKeepsTheErrorNumber) {
    struct Case {
        const char* what;
        const char* path;
        int err;
        const char* reason;  // ours, or null for the system's
        const char* message;
    };
    const std::array<Case, 3> cases{{
        {"open file", "/x/game.iso", ENOENT, nullptr,
         "Cannot open file /x/game.iso: No such file or directory"},
        {"create a file in", "out", EACCES, nullptr,
         "Cannot create a file in out: Permission denied"},
        {"write", "/x/out.iso", EEXIST, "the file already exists",
         "Cannot write /x/out.iso: the file already exists"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A null reason picks the constructor without one, whose text comes from the system:
        // ENOENT reads "No such file or directory". The EEXIST row replaces that text yet must
        // still report EEXIST.
        const SystemError e = c.reason ? SystemError(c.what, c.path, c.err, c.reason)
                                       : SystemError(c.what, c.path, c.err);
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.ErrorNumber(), c.err);
    }
}

}  // namespace
}  // namespace pelta::base
