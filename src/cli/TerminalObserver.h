#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "operations/RunObserver.h"
#include "operations/Session.h"

namespace pelta::cli {

// "12.3 MiB": a byte count for people, in binary units.
std::string Bytes(double bytes);
// "1 file", "3 files": a count and its noun (made plural with an s).
std::string Count(int64_t count, std::string_view noun);
// "m:ss", or "h:mm:ss" from an hour on.
std::string Clock(double seconds);

// The command line as a front end: OK to every question, Ctrl-C, SIGTERM and SIGHUP (see
// InterruptGuard) turned into an abort request, and a progress line on err (a terminal) redrawn at
// most ten times a second.
class TerminalObserver : public operations::RunObserver {
public:
    TerminalObserver(operations::Session& session, std::ostream& err, bool showProgress);

    void Pump() override;
    // Every step of a run tests for an interrupt, so even a run of empty files stops at once.
    void FolderCreated(std::string_view) override { Poll(); }
    void FileStarted(std::string_view, int64_t) override { Poll(); }

    // Seconds since this front end was made.
    double Elapsed() const;
    // Removes the progress line, if one is shown, so that what follows starts on a clean line.
    void ClearLine();

protected:
    // A signal handler may only set a flag; it becomes the abort request here.
    void Poll();
    // The progress line's text, without line end; the command's own figures.
    virtual std::string ProgressText() = 0;

    operations::Session& m_session;
    // Where the progress line and the run's notes go.
    std::ostream& m_err;

private:
    void Draw();

    bool m_showProgress;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_lastDraw{};
};

}  // namespace pelta::cli
