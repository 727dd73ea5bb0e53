// Test helpers shared by every test program live in this library.

#include "support/CliRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace pelta::testing {

CliProcess::CliProcess(const CliCall& call, const std::filesystem::path& scratch)
    : m_call(call), m_out(scratch / "cli-stdout"), m_err(scratch / "cli-stderr") {
    const std::filesystem::path in = scratch / "cli-stdin";
    if (call.InputFd < 0) std::ofstream(in, std::ios::binary | std::ios::trunc) << call.Input;

    std::vector<std::string> args = {XP_CLI_PATH};
    args.insert(args.end(), call.Args.begin(), call.Args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    if (!call.CleanEnvironment) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& set : call.Environment)
                replaced = replaced || set.substr(0, set.find('=')) == name;
            if (!replaced) env.push_back(entry);
        }
    }
    env.insert(env.end(), call.Environment.begin(), call.Environment.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Only async-signal-safe calls between fork and exec.
    m_pid = ::fork();
    if (m_pid == 0) {
        const int input = call.InputFd >= 0 ? call.InputFd : ::open(in.c_str(), O_RDONLY);
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (input < 0 || out < 0 || err < 0) ::_exit(99);
        if (!call.WorkingFolder.empty() && ::chdir(call.WorkingFolder.c_str()) != 0) ::_exit(99);
        ::dup2(input, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (call.FileSizeLimit > 0) {
            const rlimit limit{call.FileSizeLimit, call.FileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (call.IgnoreFileLimitSignal) ::signal(SIGXFSZ, SIG_IGN);
        ::execve(XP_CLI_PATH, argv.data(), envp.data());
        ::_exit(98);
    }
    if (m_pid < 0) ADD_FAILURE() << "cannot start " << XP_CLI_PATH << ": " << std::strerror(errno);
}

CliProcess::~CliProcess() {
    if (m_pid > 0 && !m_waited) Wait();
}

bool CliProcess::SignalWhen(int signal, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + m_call.Timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(m_pid, SIGSTOP);
    ::kill(m_pid, signal);
    ::kill(m_pid, SIGCONT);
    return true;
}

std::string CliProcess::ErrSoFar() const {
    return ReadAll(m_err);
}

CliResult CliProcess::Wait() {
    CliResult result;
    if (m_pid <= 0) return result;
    m_waited = true;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + m_call.Timeout;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            ADD_FAILURE() << "xisopelta-cli did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = ReadAll(m_out);
    result.err = ReadAll(m_err);
    return result;
}

CliResult RunCli(const CliCall& call, const std::filesystem::path& scratch) {
    CliProcess process(call, scratch);
    if (call.Signal != 0 && !process.SignalWhen(
                                call.Signal, call.Ready ? call.Ready : [] { return true; }))
        ADD_FAILURE() << "the moment to send the signal never came";
    return process.Wait();
}

}  // namespace pelta::testing
