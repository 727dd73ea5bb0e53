#pragma once

#include <signal.h>
#include <termios.h>

namespace pelta::cli {

// Ctrl-C, SIGTERM and SIGHUP ask for an abort, as the Abort button does; a second one ends the
// program at once. While a guard lives, the first only records which signal came (and wakes
// Wakeup()), and the command polls for it. Guards nest: only the outermost one installs and removes
// the handlers.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Whether one of the signals came since the outermost guard was set up (so a request left by
    // an earlier run in the same process never reaches the next one).
    static bool Requested();
    // The exit code for a command that a signal stopped: 128 + the signal's number.
    static int ExitCode();
    // The signals a guard takes.
    static sigset_t Signals();
    // A descriptor that becomes readable once one of the signals came (whichever thread took
    // it), for a command that waits in poll(); -1 without a guard, or when none could be made.
    static int Wakeup();
    // Terminal settings that the handler puts back on the terminal fd at once (null: none), so
    // that a signal, even one that ends the program, never leaves the terminal without echo.
    static void RestoreOnSignal(int fd, const termios* settings);

private:
    struct sigaction m_previous[3]{};
};

}  // namespace pelta::cli
