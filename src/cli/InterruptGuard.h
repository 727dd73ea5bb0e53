#pragma once

#include <csignal>

namespace pelta::cli {

// Ctrl-C asks for an abort, as the Abort button does; a second Ctrl-C ends the program at once.
// While a guard lives, the first Ctrl-C only sets a flag that the command polls.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Whether Ctrl-C came since the last guard was set up.
    static bool Requested();

private:
    struct sigaction m_previous {};
};

}  // namespace pelta::cli
