#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/RunCli.h"

namespace pelta::cli {

// One line of io's input without its line end; on a terminal asked for with the prompt (on
// io.Err) and typed without echo. Nothing when Ctrl-C, SIGTERM or SIGHUP came first (see
// InterruptGuard); the terminal's settings are back as they were in every case.
std::optional<std::string> ReadPassword(const Streams& io, std::string_view prompt = "Password: ");

}  // namespace pelta::cli
