#include "cli/InterruptGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace pelta::cli {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Atomics, not volatile flags: the system may run the handler on any of the process's threads
// (a worker writing files, a compressing thread), and the command polls on its own. Lock-free
// atomics are safe in a handler.
std::atomic<int> g_signal = 0;
std::atomic<int> g_restore = 0;
static_assert(std::atomic<int>::is_always_lock_free);
termios g_terminal{};
int g_terminalFd = -1;
int g_depth = 0;
// A pipe the first signal writes a byte into: a flag alone cannot wake a call that was about
// to block when the signal came, nor one on another thread than the one that took it.
int g_wake[2] = {-1, -1};

// Only async-signal-safe calls here.
extern "C" void OnSignal(int signal) {
    if (g_restore.load(std::memory_order_acquire) != 0)
        ::tcsetattr(g_terminalFd, TCSANOW, &g_terminal);
    int none = 0;
    if (g_signal.compare_exchange_strong(none, signal)) {
        if (g_wake[1] >= 0) {
            const int saved = errno;
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
            errno = saved;
        }
        return;
    }
    // The second one: the default action, once this handler returns (the signal is blocked
    // until then).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    if (g_depth++ > 0) return;
    g_signal.store(0);
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // No SA_RESTART: a blocking call returns with EINTR, so the command sees the request.
    action.sa_flags = 0;
    action.sa_mask = Signals();
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &m_previous[i]);
}

InterruptGuard::~InterruptGuard() {
    if (--g_depth > 0) return;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &m_previous[i], nullptr);
    for (int& fd : g_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool InterruptGuard::Requested() {
    return g_signal.load() != 0;
}

int InterruptGuard::ExitCode() {
    const int signal = g_signal.load();
    return 128 + (signal != 0 ? signal : SIGINT);
}

int InterruptGuard::Wakeup() {
    return g_wake[0];
}

sigset_t InterruptGuard::Signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) sigaddset(&set, signal);
    return set;
}

void InterruptGuard::RestoreOnSignal(int fd, const termios* settings) {
    // The handler must never see half a copy: it is told only once the copy is whole.
    g_restore.store(0, std::memory_order_release);
    if (settings == nullptr) return;
    g_terminal = *settings;
    g_terminalFd = fd;
    g_restore.store(1, std::memory_order_release);
}

}  // namespace pelta::cli
