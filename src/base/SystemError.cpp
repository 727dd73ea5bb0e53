/*
 * Turns a failed file step into one message and keeps the errno beside it.
 */
#include "base/SystemError.h"

#include <system_error>

#include <fmt/core.h>

namespace pelta::base {

std::string SystemReason(int err) {
    return std::system_category().message(err);
}

// Delegates with the system's text as the reason, so the message format exists in one place only.
SystemError::SystemError(std::string_view what, const std::filesystem::path& path, int err)
    : SystemError(what, path, err, SystemReason(err)) {}

SystemError::SystemError(std::string_view what, const std::filesystem::path& path, int err,
                         std::string_view reason)
    : Error(fmt::format("Cannot {} {}: {}", what, path.string(), reason)), m_errno(err) {}

}  // namespace pelta::base
