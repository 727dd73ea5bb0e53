#pragma once

#include <filesystem>

namespace pelta::settings {

// The environment variable that, when set to a non-empty path, takes the place of the
// program folder (for tests and for a portable set-up kept apart from the program).
inline constexpr const char* kProgramFolderVariable = "XISOPELTA_PROGRAM_FOLDER";

// The folder that holds the running program (settings.txt and temp/ lie there): the parent of
// /proc/self/exe, or $XISOPELTA_PROGRAM_FOLDER when that is set. Throws Error when neither works.
std::filesystem::path ProgramFolder();

}  // namespace pelta::settings
