#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelta::settings {

// The environment variable that, when set to a non-empty path, takes the place of the
// program folder (for tests and for a portable set-up kept apart from the program).
inline constexpr const char* kProgramFolderVariable = "XISOPELTA_PROGRAM_FOLDER";

// The folder that holds the running program: the parent of /proc/self/exe, or
// $XISOPELTA_PROGRAM_FOLDER when that is set. Throws Error when neither works.
std::filesystem::path ProgramFolder();

// Where settings.txt and the window's temp folder live.
struct UserFolders {
    std::filesystem::path Settings;  // holds settings.txt
    std::filesystem::path Temp;      // the temp folder itself
    bool BesideProgram = false;      // both lie in the program folder
};

// The parts of the environment that decide UserFolders; unset variables stay empty.
struct FolderEnvironment {
    std::optional<std::string> ConfigHome;  // $XDG_CONFIG_HOME
    std::optional<std::string> DataHome;    // $XDG_DATA_HOME
    std::optional<std::string> Home;        // $HOME, or the account's home folder
    static FolderEnvironment FromProcess();
};

// A copy built from a clone keeps its settings and temp beside the program, as a portable
// program does; an installed one (its folder not writable by this user, or a system folder that
// only root may write) uses the user's own folders: settings.txt in $XDG_CONFIG_HOME/xisopelta,
// temp in $XDG_DATA_HOME/xisopelta/temp, each falling back to its default under $HOME when the
// variable is unset or not an absolute path. Throws Error when no home folder can be found.
UserFolders ChooseUserFolders(const std::filesystem::path& programFolder, bool programWritable,
                              const FolderEnvironment& env);

// Whether this process may keep its files in the program folder, and if not, why.
enum class ProgramFolderUse {
    Own,          // writable for this process
    System,       // one of the system's program folders: root could write, but a package owns it
    NotWritable,  // this process may not write there
};
ProgramFolderUse ProgramFolderUseOf(const std::filesystem::path& folder);

// ProgramFolderUseOf(folder) is Own.
bool ProgramFolderWritable(const std::filesystem::path& folder);

// The choice for this run, from ProgramFolder() and the process's environment.
UserFolders CurrentUserFolders();

// Makes the settings folder when it is the user's own and still missing (mode 0700), so that
// the first Save has somewhere to write. Throws Error when it cannot be made.
void MakeSettingsFolder(const UserFolders& folders);

}  // namespace pelta::settings
