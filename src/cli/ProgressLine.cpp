/*
 * Works from the average speed since the start, done over elapsed, and divides the rest by it for
 * the time left.
 */
#include "cli/ProgressLine.h"

#include <fmt/core.h>

#include "cli/TerminalObserver.h"

namespace pelta::cli {

std::string TransferLine(double done, double total, double elapsed) {
    const double speed = elapsed > 0 ? done / elapsed : 0.0;
    const double percent = total > 0 ? 100.0 * done / total : 100.0;
    // With nothing done or no time elapsed there is no speed to divide by, so dashes stand in.
    const std::string left = speed > 0 ? Clock((total - done) / speed) : std::string("--:--");
    return fmt::format("{} / {}  {:3.0f}%  {}/s  {} left", Bytes(done), Bytes(total), percent,
                       Bytes(speed), left);
}

}  // namespace pelta::cli
