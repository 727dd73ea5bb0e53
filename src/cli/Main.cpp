#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "Version.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"

namespace pelta::cli {

std::vector<Setup>& Commands() {
    static std::vector<Setup> commands;
    return commands;
}

}  // namespace pelta::cli

int main(int argc, char** argv) {
    using namespace pelta::cli;
    // Named here, not from argv[0], so help and the manual page show the name and no path.
    CLI::App app{"xisopelta-cli: check, list, unpack and upload Xbox xISO images", "xisopelta-cli"};
    app.set_version_flag("--version", "xisopelta-cli " XP_VERSION);
    app.require_subcommand(1);
    Run run;
    for (const Setup& setup : Commands()) setup(app, run);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    if (!run) return kExitUsage;
    try {
        return run();
    } catch (const pelta::Error& e) {
        fmt::print(stderr, "xisopelta-cli: {}\n", pelta::base::PrintableMessage(e.what()));
    } catch (const std::exception& e) {
        fmt::print(stderr, "xisopelta-cli: unexpected failure: {}\n",
                   pelta::base::PrintableMessage(e.what()));
    }
    return kExitFailure;
}
