#include "transfer/UploadProgress.h"

#include <cmath>

namespace pelta::transfer {

namespace {

// Whole seconds and milliseconds of the time-of-day part of a day-based span, as the speed
// display has always counted them (whole seconds kept in 16 bits).
double SpeedSeconds(double span) {
    double whole = 0.0;
    const double fraction = std::fabs(std::modf(span, &whole));
    const auto ms = static_cast<int64_t>(std::llround(fraction * 86'400'000.0));
    const int64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60;
    const auto wholeSeconds = static_cast<uint16_t>(minutes * 60 + seconds + hours * 3600);
    return wholeSeconds + static_cast<double>(ms % 1000) / 1000.0;
}

}  // namespace

void StoreProgress::Begin(int64_t size, double now) {
    m_size = size;
    m_start = now;
}

SendFigures StoreProgress::Advance(int64_t sent, double now) {
    const double seconds = SpeedSeconds(now - m_start);
    if (seconds > 0) m_speed = static_cast<double>(sent) / 1024.0 / seconds;
    return {sent, m_size, m_speed};
}

}  // namespace pelta::transfer
