#include "operations/SettingsSteps.h"

#include <functional>
#include <string>

#include <sodium.h>

#include "image/Error.h"
#include "settings/PasswordProtection.h"
#include "settings/SettingsFile.h"

namespace pelta::operations {

namespace {

using settings::Line;

constexpr const char* kNoFileInfo =
    "Please enter your settings and save them.\r(Xbox IP, Login, Password etc.)";
constexpr const char* kUnreadableInfo =
    "The saved password could not be read: it was saved by another user or on another machine, "
    "or the settings file is damaged.\rPlease enter the password again and save.";

// The key folder is looked up only when a password needs it, so a missing home folder costs
// nothing to someone who stores no password.
using KeyFolderSource = std::function<std::filesystem::path()>;

settings::OpenedPassword OpenLine(const std::string& line, const KeyFolderSource& keyFolder) {
    if (!settings::IsProtectedLine(line)) return {line, false, {}};
    try {
        return settings::OpenPassword(line, keyFolder());
    } catch (const Error& e) {
        return {{}, true, e.what()};  // no key folder to look in
    }
}

void Load(Frontend& ui, const std::filesystem::path& programFolder,
          const KeyFolderSource& keyFolder) {
    const std::filesystem::path file = settings::SettingsPath(programFolder);
    if (!settings::SettingsFileExists(file)) {
        ui.Info(kNoFileInfo);
        ui.SetText(Text::Status0, "Enter your settings and save!");
        return;
    }

    settings::SettingsReader reader(file);
    // Each field takes its value as soon as its line is read: a read error later keeps them.
    ui.SetFieldText(Field::XboxIPEdit, reader.ReadLine());
    ui.SetFieldText(Field::LoginEdit, reader.ReadLine());
    std::string line = reader.ReadLine();
    settings::OpenedPassword password = OpenLine(line, keyFolder);
    ui.SetFieldText(Field::PassEdit, password.Password);
    sodium_memzero(password.Password.data(), password.Password.size());
    sodium_memzero(line.data(), line.size());
    ui.SetFieldText(Field::PartEdit, reader.ReadLine());
    reader.Close();

    if (password.Unreadable) {
        // A key that could not be used says why; otherwise the line is another account's.
        ui.Info(password.Reason.empty()
                    ? std::string(kUnreadableInfo)
                    : "The saved password could not be read. " + password.Reason + ".");
        ui.SetText(Text::Status0, "Settings loaded, password unreadable!");
        return;
    }
    ui.SetText(Text::Status0, "Settings loaded...");
}

void Save(Frontend& ui, const std::filesystem::path& programFolder,
          const KeyFolderSource& keyFolder) {
    settings::Lines lines;
    lines[static_cast<std::size_t>(Line::Ip)] = ui.FieldText(Field::XboxIPEdit);
    lines[static_cast<std::size_t>(Line::Login)] = ui.FieldText(Field::LoginEdit);
    lines[static_cast<std::size_t>(Line::Partition)] = ui.FieldText(Field::PartEdit);
    std::string password = ui.FieldText(Field::PassEdit);
    struct Wipe {
        std::string& text;
        ~Wipe() { sodium_memzero(text.data(), text.size()); }
    } wipe{password};
    if (!password.empty())
        lines[static_cast<std::size_t>(Line::Password)] =
            settings::ProtectPassword(password, keyFolder());

    settings::WriteLines(settings::SettingsPath(programFolder), lines);
    ui.SetText(Text::Status0, "Settings saved...");
    ui.Focus(Control::LoadxISOButton);
}

}  // namespace

void LoadSettings(Frontend& ui, const std::filesystem::path& programFolder) {
    Load(ui, programFolder, settings::DefaultKeyFolder);
}

void LoadSettings(Frontend& ui, const std::filesystem::path& programFolder,
                  const std::filesystem::path& keyFolder) {
    Load(ui, programFolder, [&keyFolder] { return keyFolder; });
}

void SaveSettings(Frontend& ui, const std::filesystem::path& programFolder) {
    Save(ui, programFolder, settings::DefaultKeyFolder);
}

void SaveSettings(Frontend& ui, const std::filesystem::path& programFolder,
                  const std::filesystem::path& keyFolder) {
    Save(ui, programFolder, [&keyFolder] { return keyFolder; });
}

}  // namespace pelta::operations
