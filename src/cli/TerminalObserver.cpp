#include "cli/TerminalObserver.h"

#include <sys/ioctl.h>
#include <unistd.h>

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

namespace {

// A line longer than the terminal wraps, and the next redraw, which clears only the last row,
// leaves the first behind: the line is cut to the terminal's width, on a character's start.
std::string FittedToTerminal(std::string text) {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return text;
    const size_t width = size.ws_col - 1u;
    size_t cut = 0, columns = 0;
    while (cut < text.size() && columns < width) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        ++columns;
    }
    text.resize(cut);
    return text;
}

}  // namespace

void TerminalObserver::Draw() {
    const auto now = std::chrono::steady_clock::now();
    if (m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;
    fmt::print(m_err, "\r\033[K{}", FittedToTerminal(ProgressText()));
    m_err.flush();
    m_drawn = true;
}

}  // namespace pelta::cli
