#pragma once

#include <sys/resource.h>
#include <sys/types.h>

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
    // Its standard input: the bytes of Input, or the descriptor InputFd when it is set (a
    // terminal, say). stdout and stderr always go to files, never a terminal.
    std::string Input{};
    int InputFd = -1;
    // Where it runs; empty: here.
    std::filesystem::path WorkingFolder{};
    // "NAME=value" settings added to (or replacing) this process's environment; with
    // CleanEnvironment, the only ones it gets.
    std::vector<std::string> Environment{};
    bool CleanEnvironment = false;
    // Above 0: no file it writes may grow past this (RLIMIT_FSIZE); IgnoreFileLimitSignal makes
    // the write fail instead of ending the program.
    rlim_t FileSizeLimit = 0;
    bool IgnoreFileLimitSignal = false;
    // For RunCli: a signal sent once Ready() says so (or at once when no test is given), 0 for
    // none.
    int Signal = 0;
    std::function<bool()> Ready{};
    // A command still running then is killed, and the test fails.
    std::chrono::seconds Timeout{60};
};

// A started run of the program, for tests that act on it while it runs.
class CliProcess {
public:
    // scratch holds its input and output files.
    CliProcess(const CliCall& call, const std::filesystem::path& scratch);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // Sends signal once ready() holds (false if it never did within the time-out), with the
    // program held still meanwhile, so that it lands in the middle of its work.
    bool SignalWhen(int signal, const std::function<bool()>& ready);
    // What it has written to stderr so far.
    std::string ErrSoFar() const;
    // Waits for its end; one still running after the time-out is killed and fails the test.
    CliResult Wait();

private:
    CliCall m_call;
    std::filesystem::path m_out, m_err;
    pid_t m_pid = -1;
    bool m_waited = false;
};

// Runs the program and waits for it.
CliResult RunCli(const CliCall& call, const std::filesystem::path& scratch);

}  // namespace pelta::testing
