#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

namespace pelta::cli {

// What a subcommand leaves behind after parsing: the work to run, returning the exit code.
using Run = std::function<int()>;

// A subcommand adds itself to the parser and, when chosen, sets `run`.
using Setup = std::function<void(CLI::App& app, Run& run)>;

std::vector<Setup>& Commands();

// Each command's source file registers itself with one of these at namespace scope.
struct Registrar {
    explicit Registrar(Setup setup) { Commands().push_back(std::move(setup)); }
};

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
