// `settings show` and `settings set`: the same settings.txt the window loads and saves.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/ostream.h>
#include <sodium.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "cli/ReadPassword.h"
#include "settings/PasswordProtection.h"
#include "settings/ProgramFolder.h"
#include "settings/SettingsFile.h"

namespace pelta::cli {

namespace {

using settings::Line;

// Returns a reference into lines, so assigning through it changes what WriteLines later saves.
std::string& At(settings::Lines& lines, Line line) {
    return lines[static_cast<std::size_t>(line)];
}

// A value typed on the terminal, as the 8-bit text the file holds; refuses what would not come
// back.
std::string ToStored(std::string_view utf8, const char* what) {
    std::string stored = base::Utf8ToCp1252(utf8);
    // The round trip is the test: "é" becomes one byte and comes back equal, while a Cyrillic
    // letter has no code in CP1252 and cannot. Without it the file would silently hold something
    // other than what was typed.
    if (base::Cp1252ToUtf8(stored) != utf8)
        throw Error(
            fmt::format("The {} holds characters that the settings file cannot store", what));
    return stored;
}

// Which settings.txt and temp folder this copy uses, and why: beside a program built from
// source, in the user's own folders for an installed one.
void PrintPlaces(std::ostream& out, const settings::UserFolders& folders) {
    std::string why = "beside the program";
    if (!folders.BesideProgram) {
        const std::filesystem::path program = settings::ProgramFolder();
        // Reached only when the folders are not beside the program; a use other than System is
        // worded as not writable.
        why = fmt::format(
            "in your folders: the program folder {} {}", base::PrintableUtf8(program.string()),
            settings::ProgramFolderUseOf(program) == settings::ProgramFolderUse::System
                ? "is a system folder"
                : "is not writable");
    }
    fmt::print(out, "Settings:   {} ({})\nTemp:       {}\n",
               base::PrintableUtf8(settings::SettingsPath(folders.Settings).string()), why,
               base::PrintableUtf8(folders.Temp.string()));
}

int Show(bool json, const Streams& io) {
    const settings::UserFolders folders = settings::CurrentUserFolders();
    const std::filesystem::path file = settings::SettingsPath(folders.Settings);
    settings::Lines lines;
    if (settings::SettingsFileExists(file))
        lines = settings::ReadLines(file);
    else
        fmt::print(io.Err, "xisopelta-cli: no settings file yet at {}\n", file.string());

    // Together these give three answers: unreadable, set or empty. The text form tests unreadable
    // first, because passwordSet says nothing useful about a line that could not be opened.
    bool passwordSet = false;
    bool unreadable = false;
    if (const std::string& line = At(lines, Line::Password); !line.empty()) {
        if (settings::IsProtectedLine(line)) {
            settings::OpenedPassword opened =
                settings::OpenPassword(line, settings::DefaultKeyFolder());
            // A protected line is not empty even when the password inside it is, so it has to be
            // opened to tell "set" from "empty".
            passwordSet = !opened.Password.empty();
            unreadable = opened.Unreadable;
            if (!opened.Reason.empty()) fmt::print(io.Err, "xisopelta-cli: {}\n", opened.Reason);
            sodium_memzero(opened.Password.data(), opened.Password.size());
        } else {
            // A line without protection is the password itself, and it is known here not to be
            // empty.
            passwordSet = true;
        }
    }
    // The line may be a plain password, so it is wiped before anything is printed. Its length
    // stays the same and its bytes become zero, so it must not be read after this point.
    sodium_memzero(At(lines, Line::Password).data(), At(lines, Line::Password).size());

    // The file holds 8-bit text, while the terminal and JSON get UTF-8.
    const std::string ip = base::Cp1252ToUtf8(At(lines, Line::Ip));
    const std::string login = base::Cp1252ToUtf8(At(lines, Line::Login));
    const std::string partition = base::Cp1252ToUtf8(At(lines, Line::Partition));
    if (json) {
        const Json shown = {{"ip", ip},
                            {"login", login},
                            {"password_set", passwordSet},
                            {"password_unreadable", unreadable},
                            {"partition", partition}};
        fmt::print(io.Out, "{}\n", JsonText(shown));
    } else {
        fmt::print(io.Out, "IP address: {}\nLogin:      {}\nPassword:   {}\nPartition:  {}\n",
                   base::PrintableUtf8(ip), base::PrintableUtf8(login),
                   unreadable    ? "unreadable (saved by another user or machine, or damaged)"
                   : passwordSet ? "set"
                                 : "empty",
                   base::PrintableUtf8(partition));
        PrintPlaces(io.Out, folders);
    }
    return kExitOk;
}

// Filled by the parser and read later by Set. The option pointers belong to the CLI::App and tell
// whether an option was given; Set follows them unchecked, so AddSettingsCommand must assign all
// three.
struct SetOptions {
    std::string ip, login, partition;
    CLI::Option* ipOption = nullptr;
    CLI::Option* loginOption = nullptr;
    CLI::Option* partitionOption = nullptr;
    bool passwordStdin = false;
};

// Reads the file, changes only what was asked for and writes everything back. The write comes
// last, so a value that ToStored refuses or an interrupted password prompt leaves the file as it
// was.
int Set(const SetOptions& options, const Streams& io) {
    const settings::UserFolders folders = settings::CurrentUserFolders();
    const std::filesystem::path file = settings::SettingsPath(folders.Settings);
    // Starting from the lines on disk keeps the settings that are not named on the command line.
    settings::Lines lines;
    if (settings::SettingsFileExists(file)) lines = settings::ReadLines(file);

    // The count tells an absent option from a given one; the string alone is empty when the option
    // is absent, and storing it would make `set --login x` blank the IP address.
    if (options.ipOption->count() > 0) At(lines, Line::Ip) = ToStored(options.ip, "IP address");
    if (options.loginOption->count() > 0) At(lines, Line::Login) = ToStored(options.login, "login");
    if (options.partitionOption->count() > 0)
        At(lines, Line::Partition) = ToStored(options.partition, "partition");

    std::string& line = At(lines, Line::Password);
    if (options.passwordStdin) {
        std::optional<std::string> read = ReadPassword(io);
        if (!read) {
            fmt::print(io.Err, "xisopelta-cli: interrupted; settings left as they were\n");
            // Nothing has been written yet: the new values so far exist only in lines.
            return InterruptGuard::ExitCode();
        }
        std::string& typed = *read;
        std::string stored;
        // Declared after both strings, so it runs while they still exist, and before ToStored, so
        // the typed password is wiped also when that call throws.
        const base::ScopeExit wipe([&] {
            sodium_memzero(typed.data(), typed.size());
            sodium_memzero(stored.data(), stored.size());
        });
        stored = ToStored(typed, "password");
        line = settings::ProtectPassword(stored, settings::DefaultKeyFolder());
    } else if (!line.empty() && !settings::IsProtectedLine(line)) {
        // A plain password left by hand is stored protected from now on, as the window's Save does.
        std::string plain = line;
        // The plain text is copied first because this assignment replaces it in lines; the copy is
        // wiped once the protected line is made.
        line = settings::ProtectPassword(plain, settings::DefaultKeyFolder());
        sodium_memzero(plain.data(), plain.size());
    }
    // A protected line that this user cannot open stays as it is rather than being lost.

    settings::MakeSettingsFolder(folders);
    settings::WriteLines(file, lines);
    fmt::print(io.Out, "Settings saved...\n");
    return kExitOk;
}

}  // namespace

// Only declares the subcommands. Parsing fires the callback of the chosen one, which stores a
// function in run, and RunCli calls that afterwards, so errors of the command are reported apart
// from errors of usage.
void AddSettingsCommand(CLI::App& app, Run& run) {
    CLI::App* command =
        app.add_subcommand("settings", "Show or change the console settings in settings.txt");
    // In the format string, ${} gives a dollar sign followed by the variable's name, so the help
    // follows the constant.
    command->footer(
        fmt::format("settings.txt lies in the program folder (the folder of this program, or ${} "
                    "when set) when that folder is writable, else in $XDG_CONFIG_HOME/xisopelta "
                    "(~/.config/xisopelta); `settings show` names it. The password key lies in "
                    "$XDG_CONFIG_HOME/xisopelta or ~/.config/xisopelta.",
                    settings::kProgramFolderVariable));
    // A bare `settings` is thus a parse error, which RunCli turns into kExitUsage.
    command->require_subcommand(1);

    CLI::App* show =
        command->add_subcommand("show", "Print the settings; the password only as set or empty");
    // Shared, because the parser writes to it after this function has returned; the callback's
    // copy of the pointer keeps it alive until then, and the copy in run until Show has read it.
    auto json = std::make_shared<bool>(false);
    show->add_flag("--json", *json, "Print one JSON object: ip, login, password_set, partition");
    show->callback([&run, json] { run = [json](const Streams& io) { return Show(*json, io); }; });

    CLI::App* set = command->add_subcommand("set", "Change the given settings and save the file");
    auto options = std::make_shared<SetOptions>();
    options->ipOption = set->add_option("--ip", options->ip, "IP address of the console");
    options->loginOption = set->add_option("--login", options->login, "FTP login name");
    options->partitionOption =
        set->add_option("--partition", options->partition, "Partition or folder on the console");
    set->add_flag("--password-stdin", options->passwordStdin,
                  "Read the FTP password from the first line of stdin");
    // run is captured by reference, so it must outlive the parse; options is captured by value for
    // the same reason as json above.
    set->callback(
        [&run, options] { run = [options](const Streams& io) { return Set(*options, io); }; });
}

}  // namespace pelta::cli
