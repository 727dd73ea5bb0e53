#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

std::vector<CLI::App*> CommandsOf(CLI::App& app) {
    std::vector<CLI::App*> commands = app.get_subcommands({});
    std::sort(commands.begin(), commands.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    return commands;
}

// A word given where a command is expected that names none.
struct UnknownCommand {
    std::string Words;  // what was typed, from the first command word on
    std::string Known;  // "the commands are ...": what that level offers
};

// The parser takes an unknown word for a missing command and says only that one is required.
// Levels that offer commands take no option values (--help and --version are flags), so the
// first word that is not an option names the command.
std::optional<UnknownCommand> FindUnknownCommand(CLI::App& app, int argc, char** argv) {
    CLI::App* level = &app;
    std::string typed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") return std::nullopt;
        if (word.starts_with('-')) continue;
        const std::vector<CLI::App*> commands = CommandsOf(*level);
        typed += (typed.empty() ? "" : " ") + std::string(word);
        const auto named = std::find_if(commands.begin(), commands.end(),
                                        [&](const CLI::App* c) { return c->get_name() == word; });
        if (named == commands.end()) {
            std::string known =
                level == &app ? "the commands are " : "the " + level->get_name() + " commands are ";
            for (size_t c = 0; c < commands.size(); ++c)
                known += (c == 0 ? "" : ", ") + commands[c]->get_name();
            return UnknownCommand{typed, known};
        }
        level = *named;
        if (level->get_subcommands({}).empty()) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

}  // namespace pelta::cli

int main(int argc, char** argv) {
    using namespace pelta::cli;
    // Named here, not from argv[0], so help and the manual page show the name and no path.
    CLI::App app{"xisopelta-cli: check, list, unpack and upload Xbox xISO images", "xisopelta-cli"};
    app.set_version_flag("--version", "xisopelta-cli " XP_VERSION);
    app.require_subcommand(1);
    Run run;
    for (const Setup& setup : Commands()) setup(app, run);
    if (const std::optional<UnknownCommand> unknown = FindUnknownCommand(app, argc, argv)) {
        fmt::print(stderr,
                   "xisopelta-cli: unknown command {}; {}\n"
                   "Run with --help for more information.\n",
                   pelta::base::PrintableUtf8(unknown->Words), unknown->Known);
        return kExitUsage;
    }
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
