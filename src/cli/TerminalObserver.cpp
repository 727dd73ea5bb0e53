#include "cli/TerminalObserver.h"

#include <fmt/core.h>
#include <fmt/ostream.h>

#include "cli/InterruptGuard.h"
#include "operations/Session.h"

namespace pelta::cli {

std::string Bytes(double bytes) {
    constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string Count(int64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string Clock(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{}:{:02}", s / 60, s % 60);
}

TerminalObserver::TerminalObserver(operations::Session& session, std::ostream& err,
                                   bool showProgress)
    : m_session(session), m_err(err), m_showProgress(showProgress) {}

void TerminalObserver::Pump() {
    Poll();
    if (m_showProgress) Draw();
}

double TerminalObserver::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void TerminalObserver::ClearLine() {
    if (m_drawn) m_err << "\r\033[K";
    m_drawn = false;
}

// A signal handler may only set a flag; it becomes the abort request at the next pump.
void TerminalObserver::Poll() {
    if (InterruptGuard::Requested()) operations::RequestAbort(m_session);
}

void TerminalObserver::Draw() {
    const auto now = std::chrono::steady_clock::now();
    if (m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;
    fmt::print(m_err, "\r\033[K{}", ProgressText());
    m_err.flush();
    m_drawn = true;
}

}  // namespace pelta::cli
