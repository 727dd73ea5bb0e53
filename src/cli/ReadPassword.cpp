#include "cli/ReadPassword.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <istream>

#include <fmt/ostream.h>

#include "cli/InterruptGuard.h"

namespace pelta::cli {

namespace {

// From the descriptor itself, a byte at a time, so that nothing past the line is taken and a
// signal ends the wait.
std::optional<std::string> ReadFromDescriptor(const Streams& io, std::string_view prompt) {
    const InterruptGuard guard;
    // The guard's signals get in only while a key is awaited (ppoll), so none can land between
    // the test of the request and the wait, where the wait would hide it.
    const sigset_t signals = InterruptGuard::Signals();
    sigset_t open;
    ::pthread_sigmask(SIG_BLOCK, &signals, &open);

    termios saved{};
    const bool terminal = io.InTerminal && ::tcgetattr(io.InFd, &saved) == 0;
    if (terminal) {
        fmt::print(io.Err, "{}", prompt);
        io.Err.flush();
        InterruptGuard::RestoreOnSignal(io.InFd, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(io.InFd, TCSANOW, &quiet);
    }
    std::string password;
    while (!InterruptGuard::Requested()) {
        pollfd in{io.InFd, POLLIN, 0};
        if (::ppoll(&in, 1, nullptr, &open) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char c = 0;
        const ssize_t n = ::read(io.InFd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || c == '\n') break;
        password += c;
    }
    if (terminal) {
        ::tcsetattr(io.InFd, TCSANOW, &saved);
        InterruptGuard::RestoreOnSignal(io.InFd, nullptr);
        fmt::print(io.Err, "\n");
    }
    ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
    if (InterruptGuard::Requested()) return std::nullopt;
    return password;
}

}  // namespace

std::optional<std::string> ReadPassword(const Streams& io, std::string_view prompt) {
    std::optional<std::string> password;
    if (io.InFd >= 0) {
        password = ReadFromDescriptor(io, prompt);
    } else {
        // Text without a descriptor (a test's) cannot hide what is typed nor be interrupted.
        if (io.InTerminal) fmt::print(io.Err, "{}", prompt);
        password.emplace();
        std::getline(io.In, *password);
    }
    if (password && !password->empty() && password->back() == '\r') password->pop_back();
    return password;
}

}  // namespace pelta::cli
