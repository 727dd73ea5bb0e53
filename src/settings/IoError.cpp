#include "settings/IoError.h"

#include <cerrno>
#include <system_error>

#include "base/SystemError.h"

namespace pelta::settings {

std::string IoErrorText(int errorNumber, bool folderMissing) {
    switch (errorNumber) {
        case ENOENT:
            return folderMissing ? "Invalid filename" : "File not found";
        case ENOTDIR:
            // Part of the path is a file where a folder should be: the folder is missing.
            return "Invalid filename";
        case EMFILE:
        case ENFILE:
            return "Too many open files";
        case EACCES:
        case EPERM:
            return "File access denied";
        default:
            return "I/O error " + std::to_string(errorNumber);
    }
}

IoError IoError::FromErrno(int errorNumber, const std::filesystem::path& file) {
    // The settings are opened without following a link (one could point at another user's
    // file); the system's "Too many levels of symbolic links" would not say that.
    std::error_code linkError;
    if (errorNumber == ELOOP && std::filesystem::is_symlink(file, linkError)) {
        return IoError(errorNumber, "I/O error " + std::to_string(errorNumber) + " (" +
                                        file.string() +
                                        " is a symbolic link, which the settings never follow)");
    }
    bool folderMissing = false;
    if (errorNumber == ENOENT) {
        std::error_code ec;
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        folderMissing = !std::filesystem::is_directory(folder, ec);
    }
    std::string text = IoErrorText(errorNumber, folderMissing);
    // The named texts say what went wrong; a bare error number does not, so the file and the
    // system's reason follow it.
    if (text.starts_with("I/O error "))
        text += " (" + file.string() + ": " + base::SystemReason(errorNumber) + ")";
    return IoError(errorNumber, text);
}

}  // namespace pelta::settings
