// Test helpers shared by every test program live in this library.

#include "support/CliRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/RunCli.h"

namespace pelta::testing {

namespace {

// The environment a call asks for, for as long as this lives; then this process's own again.
class CallEnvironment {
public:
    // The entries are copied as strings before the first change, since clearenv and setenv may
    // invalidate what environ points to. The call's entries then go on top of the inherited ones,
    // or of nothing when a clean environment is asked for.
    explicit CallEnvironment(const CliCall& call) {
        for (char** e = environ; *e != nullptr; ++e) m_saved.emplace_back(*e);
        if (call.CleanEnvironment) ::clearenv();
        for (const std::string& set : call.Environment) Put(set);
    }
    ~CallEnvironment() {
        ::clearenv();
        // Putting the saved entries back is not enough by itself: without the clearing before it,
        // variables that the call added would stay.
        for (const std::string& entry : m_saved) Put(entry);
    }
    CallEnvironment(const CallEnvironment&) = delete;
    CallEnvironment& operator=(const CallEnvironment&) = delete;

private:
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c". An entry without one is
    // skipped.
    static void Put(const std::string& entry) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) return;
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }

    std::vector<std::string> m_saved;
};

// The call's working folder, for as long as this lives.
class CallFolder {
public:
    // An empty folder leaves m_saved empty, which tells the destructor that there is nothing to go
    // back to. The old folder is saved before the change, as it cannot be asked for afterwards.
    explicit CallFolder(const std::filesystem::path& folder) {
        if (folder.empty()) return;
        m_saved = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }
    ~CallFolder() {
        // Takes the error code form because a throw from a destructor would end the program.
        std::error_code ec;
        if (!m_saved.empty()) std::filesystem::current_path(m_saved, ec);
    }
    CallFolder(const CallFolder&) = delete;
    CallFolder& operator=(const CallFolder&) = delete;

private:
    std::filesystem::path m_saved;
};

// Ends the test program when a run in this process outlives its time-out: there is no other way
// to stop it, and a hang must not pass for a slow test.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const std::vector<std::string>& args)
        : m_thread([this, limit, args] {
              std::unique_lock lock(m_mutex);
              // The predicate covers both a spurious wake-up and a run that ended before this
              // thread began to wait. False comes back only when the limit passed with m_done
              // still unset.
              if (m_ended.wait_for(lock, limit, [this] { return m_done; })) return;
              std::string words;
              for (const std::string& a : args) words += " " + a;
              std::fprintf(stderr, "xisopelta-cli%s did not end within %lld s\n", words.c_str(),
                           static_cast<long long>(limit.count()));
              std::abort();
          }) {}
    // m_done changes under the mutex so that the notice cannot fall between the thread's check and
    // its sleep. The join keeps the mutex and the condition alive until the thread has left them.
    ~Watchdog() {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_ended.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
    // Declared last because the thread starts during construction and uses the three members above
    // at once.
    std::thread m_thread;
};

// Runs the program's entry function on string streams. The guards are destroyed in reverse order:
// the watchdog ends first, then the folder and the environment are restored, and the lock is
// released last, so the next run starts from the process's own state.
CliResult RunInProcess(const CliCall& call) {
    // In this process these would act on the test program itself, so the call is refused with a
    // test failure and a default result, whose code is -1.
    if (call.InputFd >= 0 || call.FileSizeLimit > 0 || call.IgnoreFileLimitSignal ||
        call.Signal != 0) {
        ADD_FAILURE() << "a descriptor for stdin, a file-size limit or a signal needs OwnProcess";
        return {};
    }
    // The environment and the working folder are the process's: one run at a time.
    static std::mutex running;
    const std::lock_guard lock(running);
    const CallEnvironment environment(call);
    const CallFolder folder(call.WorkingFolder);
    std::istringstream in(call.Input);
    std::ostringstream out;
    std::ostringstream err;
    CliResult result;
    const Watchdog watchdog(call.Timeout, call.Args);
    result.code = cli::RunCli(call.Args, {.In = in, .Out = out, .Err = err});
    result.out = out.str();
    result.err = err.str();
    return result;
}

}  // namespace

// Output goes to files rather than pipes, so the child cannot block on a full pipe while nobody
// reads, and ErrSoFar can look at it during the run. Arguments and environment are fully built
// before the fork, because allocating memory in the child is not allowed there when other threads
// exist.
CliProcess::CliProcess(const CliCall& call, const std::filesystem::path& scratch)
    : m_call(call), m_out(scratch / "cli-stdout"), m_err(scratch / "cli-stderr") {
    const std::filesystem::path in = scratch / "cli-stdin";
    if (call.InputFd < 0) std::ofstream(in, std::ios::binary | std::ios::trunc) << call.Input;

    std::vector<std::string> args = {XP_CLI_PATH};
    args.insert(args.end(), call.Args.begin(), call.Args.end());
    std::vector<char*> argv;
    // The pointers lead into args, which must not grow or go away from here until the exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    if (!call.CleanEnvironment) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            // An inherited entry gives way to one of the same name from the call: with LANG=C
            // inherited and LANG=de asked for, just LANG=de is passed on. Keeping both would leave
            // it open which one the program sees.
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
        // Exit code 99 marks a failed set-up and 98 a failed exec. _exit skips the exit handlers
        // and buffered output inherited from the test program.
        if (input < 0 || out < 0 || err < 0) ::_exit(99);
        // Changes folder after the opens, so a relative scratch path still resolves against the
        // parent's folder.
        if (!call.WorkingFolder.empty() && ::chdir(call.WorkingFolder.c_str()) != 0) ::_exit(99);
        ::dup2(input, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The limit outlasts the exec and also covers the captured stdout and stderr, which are
        // regular files.
        if (call.FileSizeLimit > 0) {
            const rlimit limit{call.FileSizeLimit, call.FileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // An ignored signal stays ignored across the exec, so a write beyond the limit fails with
        // an error instead of killing the program.
        if (call.IgnoreFileLimitSignal) ::signal(SIGXFSZ, SIG_IGN);
        ::execve(XP_CLI_PATH, argv.data(), envp.data());
        ::_exit(98);
    }
    if (m_pid < 0) ADD_FAILURE() << "cannot start " << XP_CLI_PATH << ": " << std::strerror(errno);
}

CliProcess::~CliProcess() {
    // Reaps a child the test did not wait for; this can block until the time-out, after which Wait
    // kills it.
    if (m_pid > 0 && !m_waited) Wait();
}

namespace {

// Waits (at most a second) until every thread of the process is stopped.
void WaitUntilStopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    while (std::chrono::steady_clock::now() < deadline) {
        bool stopped = true;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The state letter follows the thread's name, which stands in parentheses and may
            // contain some itself, hence the search from the end: in "12 (a) b) T 1" the last one
            // is followed by a space and T. An unreadable stat counts as not stopped and leads to
            // another look.
            const size_t end = text.rfind(')');
            stopped = stopped && end != std::string::npos && end + 2 < text.size() &&
                      (text[end + 2] == 'T' || text[end + 2] == 't');
        }
        if (ec || stopped) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

// Polls ready on the calling thread, checking it before the deadline, so a condition that already
// holds counts even with no time left. On false no signal was sent and the process still needs its
// Wait.
bool CliProcess::SignalWhen(int signal, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + m_call.Timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Resumed only once every thread has stopped, so the signal meets the run where the test
    // found it: sent into a process still stopping, it was at times taken only after the run
    // had ended (under ThreadSanitizer, in half the runs of the extraction's signal tests).
    ::kill(m_pid, SIGSTOP);
    // A signal that can be caught stays pending while the process is stopped and is taken once
    // SIGCONT resumes it.
    WaitUntilStopped(m_pid);
    ::kill(m_pid, signal);
    ::kill(m_pid, SIGCONT);
    return true;
}

std::string CliProcess::ErrSoFar() const {
    // Reads the file anew each time, so the text may end in the middle of a line.
    return ReadAll(m_err);
}

CliResult CliProcess::Wait() {
    CliResult result;
    if (m_pid <= 0) return result;
    m_waited = true;
    int status = 0;
    // Counted from this call and not from the start of the process, so a wait in SignalWhen does
    // not use up this time.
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
    // An exit with 3 gives code 3 and signal 0; an end by SIGTERM gives code -1 and signal 15.
    // After a time-out the status is that of the kill.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Read once the child has been waited for, so what it wrote itself is complete.
    result.out = ReadAll(m_out);
    result.err = ReadAll(m_err);
    return result;
}

CliResult RunCli(const CliCall& call, const std::filesystem::path& scratch) {
    if (!call.OwnProcess) return RunInProcess(call);
    CliProcess process(call, scratch);
    // Without a Ready condition the signal goes out at once. If the moment never comes, the
    // failure is recorded and the run is still waited for, so its output reaches the caller.
    if (call.Signal != 0 && !process.SignalWhen(
                                call.Signal, call.Ready ? call.Ready : [] { return true; }))
        ADD_FAILURE() << "the moment to send the signal never came";
    return process.Wait();
}

}  // namespace pelta::testing
