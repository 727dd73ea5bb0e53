/*
 * Keeps the latest stop signal in one global that the handler writes and Received reads; the
 * constructor installs the handler and the destructor puts back the actions it saved.
 */
#include "cli/StopSignals.h"

namespace pelta::cli {
namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnStopSignal(int signal) {
    g_signal = signal;
}

}  // namespace

StopSignals::StopSignals() {
    // Cleared before the handlers go in, so a signal arriving right after them is kept.
    g_signal = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // A second signal ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &m_term);
    ::sigaction(SIGHUP, &action, &m_hangUp);
}

StopSignals::~StopSignals() {
    ::sigaction(SIGTERM, &m_term, nullptr);
    ::sigaction(SIGHUP, &m_hangUp, nullptr);
}

int StopSignals::Received() {
    return g_signal;
}

}  // namespace pelta::cli
