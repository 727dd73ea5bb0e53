/*
 * Decides where the settings and the temp folder live, and creates the settings folder when
 * needed. CurrentUserFolders finds the program's folder, tests whether it may be used, and passes
 * the answer with a snapshot of the environment to ChooseUserFolders. That function reads no
 * global state, so its result depends on its arguments alone. MakeSettingsFolder then acts on the
 * chosen folders.
 */
#include "settings/ProgramFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"

namespace pelta::settings {

namespace {

constexpr const char* kFolderName = "xisopelta";

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool Absolute(const std::optional<std::string>& path) {
    return path.has_value() && !path->empty() && path->front() == '/';
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), else its default under the home folder.
std::filesystem::path BaseFolder(const std::optional<std::string>& variable,
                                 const std::optional<std::string>& home,
                                 const std::filesystem::path& fallback, const char* name) {
    // An unset, empty or relative variable falls through to the home folder; name serves only the
    // error text.
    if (Absolute(variable)) return *variable;
    if (!Absolute(home))
        throw Error(std::string("Cannot find the folder for ") + name +
                    " (neither the XDG variable nor HOME is set)");
    return std::filesystem::path(*home) / fallback;
}

}  // namespace

std::filesystem::path ProgramFolder() {
    // An empty value counts as unset. A relative one is resolved against the current directory.
    if (const char* forced = std::getenv(kProgramFolderVariable);
        forced != nullptr && forced[0] != '\0')
        return std::filesystem::absolute(forced);
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error("Cannot find the program folder: " + ec.message());
    return exe.parent_path();
}

FolderEnvironment FolderEnvironment::FromProcess() {
    FolderEnvironment env{Variable("XDG_CONFIG_HOME"), Variable("XDG_DATA_HOME"), Variable("HOME")};
    if (!Absolute(env.Home)) {
        // The account entry is consulted only when HOME is unset or not absolute.
        if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir)
            env.Home = user->pw_dir;
    }
    return env;
}

UserFolders ChooseUserFolders(const std::filesystem::path& programFolder, bool programWritable,
                              const FolderEnvironment& env) {
    // The environment is not looked at in this case, so a missing home folder is no error for a
    // portable copy.
    if (programWritable) return {programFolder, programFolder / "temp", true};
    // With ConfigHome "/cfg", DataHome unset and Home "/home/u", the settings go to /cfg/xisopelta
    // and temp to /home/u/.local/share/xisopelta/temp.
    const std::filesystem::path config =
        BaseFolder(env.ConfigHome, env.Home, ".config", "the settings");
    const std::filesystem::path data =
        BaseFolder(env.DataHome, env.Home, ".local/share", "the temp folder");
    return {config / kFolderName, data / kFolderName / "temp", false};
}

ProgramFolderUse ProgramFolderUseOf(const std::filesystem::path& folder) {
    static constexpr std::array<const char*, 6> kSystemFolders = {
        "/usr/bin", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin", "/usr/games"};
    std::error_code ec;
    // Links are resolved first, so a link leading to /usr/bin is recognised too; if that fails,
    // the path is compared as given.
    const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
    const std::filesystem::path& checked = ec ? folder : real;
    // This must come before the access test, which root would pass for these folders. Only exact
    // matches count, not subfolders.
    for (const char* system : kSystemFolders)
        if (checked == system) return ProgramFolderUse::System;
    // Creating files in a folder takes both write and search permission.
    return ::access(checked.c_str(), W_OK | X_OK) == 0 ? ProgramFolderUse::Own
                                                       : ProgramFolderUse::NotWritable;
}

bool ProgramFolderWritable(const std::filesystem::path& folder) {
    return ProgramFolderUseOf(folder) == ProgramFolderUse::Own;
}

UserFolders CurrentUserFolders() {
    const std::filesystem::path program = ProgramFolder();
    return ChooseUserFolders(program, ProgramFolderWritable(program),
                             FolderEnvironment::FromProcess());
}

void MakeSettingsFolder(const UserFolders& folders) {
    // The program's own folder already exists, so there is nothing to make.
    if (folders.BesideProgram) return;
    // Missing folders on the way (~/.config itself, on a fresh account) are made private too,
    // as the XDG rules ask.
    if (const int err = base::MakeFolders(folders.Settings, S_IRWXU))
        throw base::SystemError("create the settings folder", folders.Settings, err);
}

}  // namespace pelta::settings
