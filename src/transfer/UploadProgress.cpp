#include "transfer/UploadProgress.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/core.h>

namespace pelta::transfer {

using operations::Bar;
using operations::Text;

namespace {

struct TimeOfDay {
    int64_t Hours, Minutes, Seconds, Milliseconds;
};

// The time-of-day part of a day-based date-time, rounded to the millisecond.
TimeOfDay DecodeTime(double dateTime) {
    double whole = 0.0;
    const double fraction = std::fabs(std::modf(dateTime, &whole));
    const auto ms = static_cast<int64_t>(std::llround(fraction * 86'400'000.0));
    return {ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000};
}

int32_t Kilobytes(int64_t bytes) {
    return static_cast<int32_t>(
        std::min<int64_t>(bytes / 1024, std::numeric_limits<int32_t>::max()));
}

int64_t SizeOfFileBeingSent(const operations::Session& session) {
    const int32_t depth = session.Walk.Depth;
    if (depth < 0 || depth >= static_cast<int32_t>(session.Walk.EntryStack.size())) return 0;
    return session.Walk.EntryStack[static_cast<size_t>(depth)].FileSize;
}

}  // namespace

void WorkBegin(operations::Session& session, operations::Frontend& ui) {
    session.UploadStart = ui.Now();
    SetBarMaximum(session, ui, Bar::ProgressBar2, Kilobytes(SizeOfFileBeingSent(session)));
    SetBarPosition(session, ui, Bar::ProgressBar2, 0);
    ui.Repaint(Text::Label18);
    ui.Pump();
}

void Work(operations::Session& session, operations::Frontend& ui, int64_t workCount) {
    // Once an abort is asked for, the window is left alone: the client cuts the file short
    // before its next piece.
    if (session.AbortRequested) return;
    const TimeOfDay elapsed = DecodeTime(ui.Now() - session.UploadStart);
    // Whole seconds are kept in 16 bits, as the display always has.
    const auto whole =
        static_cast<uint16_t>(elapsed.Minutes * 60 + elapsed.Seconds + elapsed.Hours * 3600);
    const double t = whole + static_cast<double>(elapsed.Milliseconds) / 1000.0;
    if (t > 0) session.AverageSpeed = static_cast<double>(workCount) / 1024.0 / t;
    const long long rounded = std::llround(session.AverageSpeed);
    const std::string speed = rounded == 0 ? std::string() : std::to_string(rounded);
    ui.SetText(Text::Label16, "Average speed: " + speed + " KBps");
    const int64_t size = SizeOfFileBeingSent(session);
    ui.SetText(Text::Status1, fmt::format("{}Kb out of {}Kb", workCount / 1024, size / 1024));
    ui.Repaint(Text::Status1);
    SetBarPosition(session, ui, Bar::ProgressBar2, Kilobytes(workCount));
    ui.Repaint(Text::Label18);
    ui.Pump();
}

void WorkEnd(operations::Session& session, operations::Frontend& ui) {
    const auto& bar3 = BarOf(session, Bar::ProgressBar3);
    const int64_t advanced =
        static_cast<int64_t>(bar3.Position) + BarOf(session, Bar::ProgressBar2).Maximum;
    SetBarPosition(
        session, ui, Bar::ProgressBar3,
        static_cast<int32_t>(std::min<int64_t>(advanced, std::numeric_limits<int32_t>::max())));
    SetBarPosition(session, ui, Bar::ProgressBar2, 0);
    session.UploadedBytes = session.TotalSize;
    session.AverageSpeed = 0.0;
    ui.Repaint(Text::Label18);
    ui.Pump();
}

void TimerTick(operations::Session& session, operations::Frontend& ui) {
    ui.Pump();
    const TimeOfDay elapsed = DecodeTime(ui.Now() - session.ExtractStart);
    ui.SetText(Text::Label18, fmt::format("Elapsed: {:02}:{:02}:{:02}", elapsed.Hours % 24,
                                          elapsed.Minutes, elapsed.Seconds));
    ui.Repaint(Text::Label18);
    ui.Pump();
}

}  // namespace pelta::transfer
