// The window program answers --version and --help without a display, so a menu's command line,
// a package check or help2man can ask it anywhere.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "Version.h"
#include "support/TestData.h"

namespace {

constexpr const char* kNoDisplay = "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";

struct Output {
    int code = -1;
    std::string text;
};

// Runs the window program with `env` (arguments of env(1)) before it.
Output RunWindowProgram(const std::string& env, const std::string& args) {
    const std::string command =
        "env " + env + " " + pelta::testing::ShellQuoted(XP_WINDOW_PATH) + " " + args + " 2>&1";
    Output result;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return result;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) result.text += buffer;
    const int status = ::pclose(out);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(WindowVersion, VersionAndHelpNeedNoDisplay) {
    const Output version = RunWindowProgram(kNoDisplay, "--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.text, std::string("xisopelta ") + XP_VERSION + "\n");

    const Output help = RunWindowProgram(kNoDisplay, "--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.text.starts_with("Usage: xisopelta [options] [image]\n")) << help.text;
    EXPECT_NE(help.text.find("--version"), std::string::npos);
}

TEST(WindowVersion, UnknownOptionIsAUsageError) {
    // The offscreen platform stands in for a display: the error comes after the toolkit starts.
    const Output r = RunWindowProgram("QT_QPA_PLATFORM=offscreen", "--no-such-option");
    EXPECT_EQ(r.code, 2) << r.text;
    EXPECT_NE(r.text.find("xisopelta: Unknown option 'no-such-option'."), std::string::npos)
        << r.text;
}

}  // namespace
