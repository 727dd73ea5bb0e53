#pragma once

#include <string>

namespace pelta::cli {

// "1.2 GiB / 3.4 GiB   35%  210.0 MiB/s  0:11 left": the progress line of a command that moves
// bytes, from what is done of total after elapsed seconds.
std::string TransferLine(double done, double total, double elapsed);

}  // namespace pelta::cli
