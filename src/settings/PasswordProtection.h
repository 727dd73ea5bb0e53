#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelta::settings {

// What a protected third line starts with; a line without it is a plain password.
inline constexpr std::string_view kProtectedMarker = "xisopelta-secretbox-1:";

// The folder of this program inside the user's private configuration folder:
// $XDG_CONFIG_HOME/xisopelta, or ~/.config/xisopelta when that is unset or not absolute.
// Throws Error when neither can be found.
std::filesystem::path DefaultKeyFolder();

// The key file inside keyFolder.
std::filesystem::path KeyFilePath(const std::filesystem::path& keyFolder);

// The password as it is stored on line 3: the marker and base64(nonce + secret box) on one
// line. The key in keyFolder is made on first use (folder 0700, key file 0600).
// An empty password is stored as an empty line. Throws Error when the key cannot be made or read.
std::string ProtectPassword(std::string_view password, const std::filesystem::path& keyFolder);

bool IsProtectedLine(std::string_view line);

struct OpenedPassword {
    std::string Password;
    // The line was protected but could not be opened (another user's or machine's key,
    // a missing key, a damaged line); Password is then empty.
    bool Unreadable = false;
    // Why, when the key itself could not be used (damaged, unreadable, open to other users);
    // empty when the line simply does not open with it.
    std::string Reason;
};

// Turns line 3 back into the password; a line without the marker is the password itself.
// Never throws for a bad line or key: that is what Unreadable says.
OpenedPassword OpenPassword(std::string_view line, const std::filesystem::path& keyFolder);

}  // namespace pelta::settings
