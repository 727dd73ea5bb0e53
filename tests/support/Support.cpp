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

CliResult RunCli(const CliCall& call, const std::filesystem::path& scratch) {
    const std::filesystem::path in = scratch / "cli-stdin";
    const std::filesystem::path out = scratch / "cli-stdout";
    const std::filesystem::path err = scratch / "cli-stderr";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << call.Input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!call.WorkingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, call.WorkingFolder.c_str());

    std::vector<std::string> args = {XP_CLI_PATH};
    args.insert(args.end(), call.Args.begin(), call.Args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& set : call.Environment)
            replaced = replaced || set.substr(0, set.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), call.Environment.begin(), call.Environment.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    CliResult result;
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, XP_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << XP_CLI_PATH << ": " << std::strerror(spawned);
        return result;
    }

    bool signalled = call.Signal == 0;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + call.Timeout;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!signalled && (!call.Ready || call.Ready())) {
            ::kill(pid, call.Signal);
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "xisopelta-cli did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
}

}  // namespace pelta::testing
