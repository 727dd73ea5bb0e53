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

// One run of xisopelta-cli: what it is given, and what is done to it while it runs. RunCli runs
// the commands in this process, with streams that are no terminal, unless OwnProcess asks for the
// real program; the fields marked "process" need one.
struct CliCall {
    std::vector<std::string> Args{};
    // Its standard input: the bytes of Input, or (process) the descriptor InputFd when it is set
    // (a terminal, say). stdout and stderr are always captured, never a terminal.
    std::string Input{};
    int InputFd = -1;
    // Where it runs; empty: here. In this process, the working folder is changed for the run.
    std::filesystem::path WorkingFolder{};
    // "NAME=value" settings added to (or replacing) this process's environment; with
    // CleanEnvironment, the only ones it gets. In this process, they hold for the run alone.
    std::vector<std::string> Environment{};
    bool CleanEnvironment = false;
    // (process) Above 0: no file it writes may grow past this (RLIMIT_FSIZE);
    // IgnoreFileLimitSignal makes the write fail instead of ending the program.
    rlim_t FileSizeLimit = 0;
    bool IgnoreFileLimitSignal = false;
    // (process) For RunCli: a signal sent once Ready() says so (or at once when no test is
    // given), 0 for none.
    int Signal = 0;
    std::function<bool()> Ready{};
    // A command still running then is killed and the test fails; one in this process cannot be
    // killed, so the test program ends at once, naming it.
    std::chrono::seconds Timeout{60};
    // The real program in a process of its own, for what only a process shows: signals, an exit
    // by a signal, file-size limits, a terminal, the program's own start.
    bool OwnProcess = false;
};

// A started run of the program in a process of its own, for tests that act on it while it runs.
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

// Runs the commands (in this process, or with OwnProcess the program, holding its input and
// output files in scratch) and waits for them. In-process runs do not overlap: each one has the
// process's environment and working folder to itself.
CliResult RunCli(const CliCall& call, const std::filesystem::path& scratch);

}  // namespace pelta::testing
