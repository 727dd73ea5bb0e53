#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "settings/SettingsFile.h"
#include "transfer/ConsoleObserver.h"

namespace pelta::operations {

enum class SettingsFound { Missing, Loaded, PasswordUnreadable };

struct SettingsLoad {
    SettingsFound Found = SettingsFound::Missing;
    // Why the password could not be read, when its key was the trouble (empty: the line is
    // another account's, or damaged).
    std::string Reason;
};

// Hands each value to its taker as soon as its line is read, so a read error later keeps it.
using SettingsTaker = std::function<void(settings::Line, std::string_view)>;

// A taker that files each value in its place in settings.
SettingsTaker Into(transfer::ConsoleSettings& settings);

// Reads settings.txt in programFolder (nothing when it is missing).
// Throws pelta::Error (the input/output error texts) when the file exists but cannot be read.
SettingsLoad LoadSettings(const std::filesystem::path& programFolder, const SettingsTaker& take);

// Writes the four values to settings.txt in programFolder, the password protected.
void SaveSettings(const std::filesystem::path& programFolder,
                  const transfer::ConsoleSettings& values);

// The same with the password key kept in keyFolder instead of the user's configuration folder.
SettingsLoad LoadSettings(const std::filesystem::path& programFolder,
                          const std::filesystem::path& keyFolder, const SettingsTaker& take);
void SaveSettings(const std::filesystem::path& programFolder,
                  const std::filesystem::path& keyFolder, const transfer::ConsoleSettings& values);

}  // namespace pelta::operations
