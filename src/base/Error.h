#pragma once

#include <stdexcept>
#include <string>

namespace pelta {

// The one base of every failure the core reports. Its message is what the user reads: the
// window shows it in the error box, the command line prints it on stderr.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An image whose directory tables or data cannot be walked safely.
class DamagedImage : public Error {
public:
    using Error::Error;
};

}  // namespace pelta
