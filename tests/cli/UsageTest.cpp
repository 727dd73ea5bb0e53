// Bad usage of xisopelta-cli: exit 2 and a message that says what was wrong.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CliRunner.h"
#include "support/TempDir.h"

namespace {

// Runs the CLI once for each row of a table and compares the exit code, stdout and the whole of
// stderr. A leading `--version` must not hide the bad word after it, and the extra `x` is not
// reported. Below `settings`, the message lists that command's own subcommands instead.
TEST(Usage, AnUnknownCommandIsNamedWithTheCommandsThereAre) {
    const std::string all =
        "the commands are extract, hash, info, ls, mount, pack, repack, settings, upload, verify";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string first;  // the first line of stderr
    };
    // In the last row the ESC byte must come out as the four visible characters `\x1B`, so that
    // echoing an argument cannot send a control sequence to the terminal.
    const std::array<Case, 4> cases{{
        {"unknown word", {"frobnicate"}, "unknown command frobnicate; " + all},
        {"after an option", {"--version", "frobnicate", "x"}, "unknown command frobnicate; " + all},
        {"below settings",
         {"settings", "frob"},
         "unknown command settings frob; the settings commands are set, show"},
        {"escaped", {"fr\x1b[2J"}, "unknown command fr\\x1B[2J; " + all},
    }};
    pelta::testing::TempDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pelta::testing::CliResult r =
            pelta::testing::RunCli({.Args = c.args}, scratch.Path());
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "xisopelta-cli: " + c.first + "\nRun with --help for more information.\n");
    }
}

}  // namespace
