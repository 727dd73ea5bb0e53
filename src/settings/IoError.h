#pragma once

#include <filesystem>
#include <string>

#include "base/Error.h"

namespace pelta::settings {

// An input/output failure on the settings file, worded the way the user has always read it:
// "File not found", "Invalid filename", "Too many open files", "File access denied" or
// "I/O error " + the system's error number, which FromErrno follows with the file and the
// system's reason: "I/O error 30 (/opt/x/settings.txt: Read-only file system)"; for a file that
// is a symbolic link (ELOOP), that it is one and is not followed.
class IoError : public Error {
public:
    IoError(int errorNumber, const std::string& message) : Error(message), m_errno(errorNumber) {}

    // The failure of a call on `file`; `errorNumber` is the errno it left.
    static IoError FromErrno(int errorNumber, const std::filesystem::path& file);

    int ErrorNumber() const { return m_errno; }

private:
    int m_errno;
};

// The text for an errno; a missing file turns into "Invalid filename" when the folder that
// should hold it is missing too.
std::string IoErrorText(int errorNumber, bool folderMissing = false);

}  // namespace pelta::settings
