#pragma once

#include <csignal>

namespace pelta::cli {

// SIGTERM and SIGHUP ask a command that writes an image to stop, as Ctrl-C does (see
// InterruptGuard), so that it can remove what it has written before it ends.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that came since the guard was set up, or 0.
    static int Received();

private:
    struct sigaction m_term {};
    struct sigaction m_hangUp {};
};

}  // namespace pelta::cli
