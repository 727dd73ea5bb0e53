#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestData.h"

namespace pelta::testing {

// One run of xisopelta-cli: what it is given, and what is done to it while it runs.
struct CliCall {
    std::vector<std::string> Args{};
    // Its standard input (stdout and stderr always go to files, never a terminal).
    std::string Input{};
    // Where it runs; empty: here.
    std::filesystem::path WorkingFolder{};
    // "NAME=value" settings added to (or replacing) this process's environment.
    std::vector<std::string> Environment{};
    // A signal sent once Ready() says so (or at once when no test is given), 0 for none.
    int Signal = 0;
    std::function<bool()> Ready{};
    // A command still running then is killed, and the test fails.
    std::chrono::seconds Timeout{60};
};

// Runs the program and waits for it; scratch holds its input and output files.
CliResult RunCli(const CliCall& call, const std::filesystem::path& scratch);

}  // namespace pelta::testing
