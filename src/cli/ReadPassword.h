#pragma once

#include <string>

namespace pelta::cli {

// One line from stdin without its line end; typed without echo when stdin is a terminal.
std::string ReadPassword();

}  // namespace pelta::cli
