#include "cli/RunCli.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ostream.h>

#include "Version.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"

namespace pelta::cli {

namespace {

// Listed here rather than registered by each file: a static library drops a file that nothing
// names, and with it any registration its initialisers would make.
constexpr std::array<Setup, 10> kCommands = {
    AddExtractCommand, AddHashCommand,   AddInfoCommand,     AddLsCommand,     AddMountCommand,
    AddPackCommand,    AddRepackCommand, AddSettingsCommand, AddUploadCommand, AddVerifyCommand,
};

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
std::optional<UnknownCommand> FindUnknownCommand(CLI::App& app, std::span<const std::string> args) {
    CLI::App* level = &app;
    std::string typed;
    for (const std::string& word : args) {
        if (word == "--") return std::nullopt;
        if (word.starts_with('-')) continue;
        const std::vector<CLI::App*> commands = CommandsOf(*level);
        typed += (typed.empty() ? "" : " ") + word;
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

int RunCli(std::span<const std::string> args, const Streams& io) {
    // Named here, not from argv[0], so help and the manual page show the name and no path.
    CLI::App app{"xisopelta-cli: check, list, unpack and upload Xbox xISO images", "xisopelta-cli"};
    app.set_version_flag("--version", "xisopelta-cli " XP_VERSION);
    app.require_subcommand(1);
    Run run;
    for (const Setup setup : kCommands) setup(app, run);
    if (const std::optional<UnknownCommand> unknown = FindUnknownCommand(app, args)) {
        fmt::print(io.Err,
                   "xisopelta-cli: unknown command {}; {}\n"
                   "Run with --help for more information.\n",
                   base::PrintableUtf8(unknown->Words), unknown->Known);
        return kExitUsage;
    }
    try {
        // The parser takes the words last first.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e, io.Out, io.Err);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    if (!run) return kExitUsage;
    try {
        return run(io);
    } catch (const Error& e) {
        fmt::print(io.Err, "xisopelta-cli: {}\n", base::PrintableMessage(e.what()));
    } catch (const std::exception& e) {
        fmt::print(io.Err, "xisopelta-cli: unexpected failure: {}\n",
                   base::PrintableMessage(e.what()));
    }
    return kExitFailure;
}

}  // namespace pelta::cli
