#pragma once

#include <filesystem>

#include "operations/Frontend.h"

namespace pelta::operations {

// The settings load at start: fills the four fields from settings.txt in programFolder.
// Throws pelta::Error (the input/output error texts) when the file exists but cannot be read.
void LoadSettings(Frontend& ui, const std::filesystem::path& programFolder);

// The Save button: writes the four fields to settings.txt in programFolder.
void SaveSettings(Frontend& ui, const std::filesystem::path& programFolder);

// The same with the password key kept in keyFolder instead of the user's configuration folder.
void LoadSettings(Frontend& ui, const std::filesystem::path& programFolder,
                  const std::filesystem::path& keyFolder);
void SaveSettings(Frontend& ui, const std::filesystem::path& programFolder,
                  const std::filesystem::path& keyFolder);

}  // namespace pelta::operations
