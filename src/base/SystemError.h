#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace pelta::base {

// The system's text for an errno value, e.g. "No such file or directory".
std::string SystemReason(int err);

// A step on a file or folder that failed, in the one shape of the program's own messages:
// "Cannot WHAT PATH: REASON" (what says the step: "open file", "create folder", "write"), the
// reason the system's text for err unless the caller gives a closer one. The errno stays with
// it for callers that word the failure otherwise (the settings file's texts).
class SystemError : public Error {
public:
    SystemError(std::string_view what, const std::filesystem::path& path, int err);
    SystemError(std::string_view what, const std::filesystem::path& path, int err,
                std::string_view reason);

    int ErrorNumber() const { return m_errno; }

private:
    int m_errno;
};

}  // namespace pelta::base
