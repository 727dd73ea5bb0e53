/*
 * Moves the four console settings between settings.txt and memory, with the password protected on
 * disk. Loading passes each line to a taker in file order and opens the password on the way;
 * saving gathers the lines, protects the password and writes them together. The public overloads
 * differ only in where the key folder comes from, and pass it on as a function that runs only when
 * a key is needed.
 */
#include "operations/SettingsSteps.h"

#include <functional>
#include <string>

#include <sodium.h>

#include "base/Error.h"
#include "settings/PasswordProtection.h"
#include "settings/SettingsFile.h"

namespace pelta::operations {

namespace {

using settings::Line;

// The key folder is looked up only when a password needs it, so a missing home folder costs
// nothing to someone who stores no password.
using KeyFolderSource = std::function<std::filesystem::path()>;

// Turns the stored line into a password. A line without the protected form is taken as the
// password itself, and the key folder is not asked for. If finding the key folder or opening the
// line throws, the result is an empty password marked unreadable, so the load can go on.
settings::OpenedPassword OpenLine(const std::string& line, const KeyFolderSource& keyFolder) {
    if (!settings::IsProtectedLine(line)) return {line, false, {}};
    try {
        return settings::OpenPassword(line, keyFolder());
    } catch (const Error& e) {
        return {{}, true, e.what()};  // no key folder to look in
    }
}

SettingsLoad Load(const std::filesystem::path& programFolder, const KeyFolderSource& keyFolder,
                  const SettingsTaker& take) {
    const std::filesystem::path file = settings::SettingsPath(programFolder);
    if (!settings::SettingsFileExists(file)) return {SettingsFound::Missing, {}};

    settings::SettingsReader reader(file);
    // The reads must keep this order, since each ReadLine call takes the next line: address,
    // login, password, partition.
    take(Line::Ip, reader.ReadLine());
    take(Line::Login, reader.ReadLine());
    std::string line = reader.ReadLine();
    settings::OpenedPassword password = OpenLine(line, keyFolder);
    take(Line::Password, password.Password);
    // Both the opened password and the raw line are wiped, as an unprotected line holds the
    // password too. The taker has to copy the value during its call, because its view points into
    // this memory.
    sodium_memzero(password.Password.data(), password.Password.size());
    sodium_memzero(line.data(), line.size());
    take(Line::Partition, reader.ReadLine());
    reader.Close();
    // An unreadable password is reported only now, after the partition was handed over, so the
    // other three values still arrive.
    if (password.Unreadable) return {SettingsFound::PasswordUnreadable, password.Reason};
    return {SettingsFound::Loaded, {}};
}

void Save(const std::filesystem::path& programFolder, const KeyFolderSource& keyFolder,
          const transfer::ConsoleSettings& values) {
    settings::Lines lines;
    lines[static_cast<std::size_t>(Line::Ip)] = values.Host;
    lines[static_cast<std::size_t>(Line::Login)] = values.Login;
    lines[static_cast<std::size_t>(Line::Partition)] = values.Partition;
    // With no password the key folder is never looked up, and saving works without one.
    if (!values.Password.empty())
        lines[static_cast<std::size_t>(Line::Password)] =
            settings::ProtectPassword(values.Password, keyFolder());
    settings::WriteLines(settings::SettingsPath(programFolder), lines);
}

}  // namespace

// The taker keeps a reference, so settings must outlive it.
SettingsTaker Into(transfer::ConsoleSettings& settings) {
    return [&settings](Line line, std::string_view value) {
        switch (line) {
            case Line::Ip:
                settings.Host = value;
                break;
            case Line::Login:
                settings.Login = value;
                break;
            case Line::Password:
                settings.Password = value;
                break;
            case Line::Partition:
                settings.Partition = value;
                break;
        }
    };
}

SettingsLoad LoadSettings(const std::filesystem::path& programFolder, const SettingsTaker& take) {
    return Load(programFolder, settings::DefaultKeyFolder, take);
}

SettingsLoad LoadSettings(const std::filesystem::path& programFolder,
                          const std::filesystem::path& keyFolder, const SettingsTaker& take) {
    return Load(
        programFolder, [&keyFolder] { return keyFolder; }, take);
}

void SaveSettings(const std::filesystem::path& programFolder,
                  const transfer::ConsoleSettings& values) {
    Save(programFolder, settings::DefaultKeyFolder, values);
}

void SaveSettings(const std::filesystem::path& programFolder,
                  const std::filesystem::path& keyFolder, const transfer::ConsoleSettings& values) {
    Save(
        programFolder, [&keyFolder] { return keyFolder; }, values);
}

}  // namespace pelta::operations
