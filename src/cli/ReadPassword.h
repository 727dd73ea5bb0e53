#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelta::cli {

// One line from stdin without its line end; typed without echo after the prompt (on stderr)
// when stdin is a terminal. Nothing when Ctrl-C, SIGTERM or SIGHUP came first (see
// InterruptGuard); the terminal's settings are back as they were in every case.
std::optional<std::string> ReadPassword(std::string_view prompt = "Password: ");

}  // namespace pelta::cli
