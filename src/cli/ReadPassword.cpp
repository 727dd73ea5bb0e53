#include "cli/ReadPassword.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "cli/InterruptGuard.h"

namespace pelta::cli {

std::optional<std::string> ReadPassword(std::string_view prompt) {
    const InterruptGuard guard;
    // The guard's signals get in only while a key is awaited (ppoll), so none can land between
    // the test of the request and the wait, where the wait would hide it.
    const sigset_t signals = InterruptGuard::Signals();
    sigset_t open;
    ::pthread_sigmask(SIG_BLOCK, &signals, &open);

    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        fmt::print(stderr, "{}", prompt);
        std::fflush(stderr);
        InterruptGuard::RestoreOnSignal(&saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    while (!InterruptGuard::Requested()) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&in, 1, nullptr, &open) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || c == '\n') break;
        password += c;
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        InterruptGuard::RestoreOnSignal(nullptr);
        fmt::print(stderr, "\n");
    }
    ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
    if (InterruptGuard::Requested()) return std::nullopt;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

}  // namespace pelta::cli
