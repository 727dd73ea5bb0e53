/*
 * Runs the program at XP_CLI_PATH with --version through a shell and compares its exit status and
 * standard output with the compiled-in version.
 */
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "Version.h"
#include "support/TestData.h"

namespace {

TEST(Version, CliPrintsTheVersionSetInCMake) {
    const std::string command = pelta::testing::ShellQuoted(XP_CLI_PATH) + " --version";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    // pclose returns a wait status, not the exit code itself, hence the macros below.
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, std::string("xisopelta-cli ") + XP_VERSION + "\n");
    EXPECT_STRNE(XP_VERSION, "");
}

}  // namespace
