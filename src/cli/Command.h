#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "cli/RunCli.h"

namespace pelta::cli {

// What a subcommand leaves behind after parsing: the work to run, returning the exit code.
using Run = std::function<int(const Streams& io)>;

// A subcommand adds itself to the parser and, when chosen, sets `run`.
using Setup = void (*)(CLI::App& app, Run& run);

// Each command's source file defines its own; RunCli adds them in this order, which help shows.
void AddExtractCommand(CLI::App& app, Run& run);
void AddHashCommand(CLI::App& app, Run& run);
void AddInfoCommand(CLI::App& app, Run& run);
void AddLsCommand(CLI::App& app, Run& run);
void AddMountCommand(CLI::App& app, Run& run);
void AddPackCommand(CLI::App& app, Run& run);
void AddRepackCommand(CLI::App& app, Run& run);
void AddSettingsCommand(CLI::App& app, Run& run);
void AddUploadCommand(CLI::App& app, Run& run);
void AddVerifyCommand(CLI::App& app, Run& run);

// What --quiet means, in every command that has it.
inline constexpr const char* kQuietHelp =
    "Print nothing but errors: no progress, no warning, no summary (--json still prints its "
    "object)";

// Exit codes shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// A command stopped by a signal exits with 128 + its number (InterruptGuard::ExitCode).

}  // namespace pelta::cli
