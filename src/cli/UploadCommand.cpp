// `upload`: sends an image to the console file by file, with the very steps of Pelta mode.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ReadPassword.h"
#include "cli/TerminalObserver.h"
#include "operations/ConsoleLimits.h"
#include "operations/ExtractImage.h"
#include "operations/Session.h"
#include "operations/SettingsSteps.h"
#include "operations/XbeTitle.h"
#include "settings/ProgramFolder.h"
#include "settings/SettingsFile.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;

// Problems named when the console cannot hold the image.
constexpr size_t kProblemsShown = 5;

struct Options {
    std::optional<std::string> Host;
    uint16_t Port = 21;
    std::optional<std::string> User;
    bool PasswordStdin = false;
    std::optional<std::string> Partition;
    std::string Directory;
    std::optional<std::string> Title;
    bool Passive = false;
    std::string Image;
};

// The progress line of an upload: the current file, the image's percent, speed and time left.
class UploadObserver : public TerminalObserver {
public:
    using TerminalObserver::TerminalObserver;

    void ScanFinished(const operations::ScanFigures& figures) override {
        m_total = figures.TotalSize;
    }
    void SendStarted(std::string_view rawName, int64_t size) override {
        m_name = base::PrintableCp1252(rawName);
        m_file = {0, size, 0.0};
    }
    void SendAdvanced(const transfer::SendFigures& figures) override { m_file = figures; }
    void SendFinished(int64_t size) override {
        m_done += size;
        m_file = {};
    }

private:
    std::string ProgressText() override {
        const auto done = static_cast<double>(m_done + m_file.Sent);
        const auto total = static_cast<double>(m_total);
        const double elapsed = Elapsed();
        const double speed = elapsed > 0 ? done / elapsed : 0.0;
        const double percent = m_total > 0 ? 100.0 * done / total : 100.0;
        const std::string left =
            speed > 0 ? Clock(std::max(0.0, total - done) / speed) : std::string("--:--");
        std::string name = m_name;
        if (name.size() > 30) {
            size_t end = 27;
            while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
            name = name.substr(0, end) + "...";
        }
        return fmt::format("{:<30} {:>4}/{} Kb | image {:3.0f}%  {}/s  {} left", name,
                           m_file.Sent / 1024, m_file.Size / 1024, percent, Bytes(speed), left);
    }

    std::string m_name;
    transfer::SendFigures m_file;
    int64_t m_done = 0;
    int64_t m_total = 0;
};

// A folder of our own for the one local copy on its way; gone when the command ends.
class StagingFolder {
public:
    StagingFolder() {
        std::string pattern = (fs::temp_directory_path() / "xisopelta-upload-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw Error("Cannot create a staging folder in " + fs::temp_directory_path().string());
        m_path = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

int RunUpload(const Options& options) {
    const fs::path imagePath = fs::absolute(options.Image);
    const fs::path programFolder = settings::ProgramFolder();
    // settings.txt lies where the window keeps it: beside the program, or in the user's folder.
    const fs::path settingsFolder = settings::CurrentUserFolders().Settings;

    // From here on a signal is a request to stop (and the password prompt restores echo).
    const InterruptGuard interrupt;
    operations::Session session;
    session.ProgramFolder = programFolder;
    UploadObserver ui(session, ::isatty(STDERR_FILENO) != 0);
    operations::RunOptions run;
    run.Mode = operations::Mode::Pelta;
    transfer::ConsoleSettings& console = run.Console;
    if (settings::SettingsFileExists(settings::SettingsPath(settingsFolder))) {
        operations::LoadSettings(settingsFolder, operations::Into(console));
    }
    if (options.Host) console.Host = base::Utf8ToCp1252(*options.Host);
    if (options.User) console.Login = base::Utf8ToCp1252(*options.User);
    if (options.PasswordStdin) {
        const std::optional<std::string> password = ReadPassword();
        if (!password) {
            fmt::print(stderr, "xisopelta-cli: upload interrupted before it began\n");
            return InterruptGuard::ExitCode();
        }
        console.Password = base::Utf8ToCp1252(*password);
    }
    if (options.Partition) console.Partition = base::Utf8ToCp1252(*options.Partition);
    console.GameFolder = base::Utf8ToCp1252(options.Directory);
    if (options.Title) {
        operations::EncodeXbeTitle(*options.Title);
        if (!options.Title->empty()) run.Title = *options.Title;
    }
    if (console.Host.empty()) {
        throw Error("No console address: give --host or save one in " +
                    settings::SettingsPath(settingsFolder).string());
    }
    if (options.Directory.empty()) throw Error("The game folder (--dir) may not be empty");

    const StagingFolder staging;
    run.StagingParent = staging.Path();

    // The scan checks the image against the console's limits for this game folder; an image the
    // console cannot hold is refused before any connection.
    session.ConsoleLimits.Start(
        operations::ConsoleGameFolder(console.Partition, console.GameFolder));
    LoadCheckedImage(session, ui, imagePath);
    const operations::ConsoleSummary problems = session.ConsoleLimits.For(
        operations::ConsoleGameFolder(console.Partition, console.GameFolder), kProblemsShown);
    if (problems.Total > 0) {
        fmt::print(stderr, "xisopelta-cli: {}: {}\n", base::PrintableUtf8(options.Image),
                   operations::ConsoleRefusal(problems, "\n"));
        return kExitFailure;
    }

    transfer::FtpOptions ftp;
    ftp.Passive = options.Passive;
    transfer::ConsoleTransfer transfer(ui, options.Port, ftp);
    // A signal also ends a wait on the console at once, instead of at the next step.
    transfer.Client().Events().Cancel = [] { return InterruptGuard::Requested(); };

    const auto interrupted = [&transfer] {
        fmt::print(
            stderr,
            "xisopelta-cli: upload interrupted after {} files; the console holds a partial tree\n",
            transfer.FilesSent());
        return InterruptGuard::ExitCode();
    };
    operations::ExtractOutcome outcome = operations::ExtractOutcome::Refused;
    try {
        outcome = operations::RunExtraction(session, ui, run, &transfer);
    } catch (const Error& e) {
        ui.ClearLine();
        if (InterruptGuard::Requested()) return interrupted();
        std::string reason = base::PrintableMessage(e.what());
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        for (char& c : reason) {
            if (c == '\n') c = ' ';
        }
        // Most often the folder holds an earlier upload of this or another game.
        if (dynamic_cast<const transfer::GameFolderRefused*>(&e) != nullptr)
            reason += "; if it holds an earlier upload, remove it or choose another --dir";
        fmt::print(stderr, "xisopelta-cli: upload failed: {}\n", reason);
        return kExitFailure;
    }
    ui.ClearLine();
    if (outcome == operations::ExtractOutcome::Aborted) return interrupted();
    if (outcome != operations::ExtractOutcome::Completed || !transfer.WrappedUp() ||
        transfer.BytesSent() != session.TotalSize) {
        fmt::print(stderr,
                   "xisopelta-cli: upload incomplete: {} of {} bytes confirmed by the console\n",
                   transfer.BytesSent(), session.TotalSize);
        return kExitFailure;
    }
    const double elapsed = ui.Elapsed();
    fmt::print("Uploaded {} files, {} bytes, into {} in {:.1f} s ({}/s)\n", transfer.FilesSent(),
               transfer.BytesSent(), base::PrintableUtf8(options.Directory), elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(transfer.BytesSent()) / elapsed : 0.0));
    return kExitOk;
}

const Registrar kUploadCommand([](CLI::App& app, Run& run) {
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "upload", "Send an xISO image to the console's FTP server, file by file");
    command->add_option("--host", options->Host, "Console address (default: from settings.txt)");
    command->add_option("--port", options->Port, "FTP port")->capture_default_str();
    command->add_option("--user", options->User, "FTP login (default: from settings.txt)");
    command->add_flag("--password-stdin", options->PasswordStdin,
                      "Read the FTP password from the first line of stdin");
    command->add_option("--partition", options->Partition,
                        "Folder on the console that receives the game folder");
    command->add_option("--dir", options->Directory, "Game folder to create on the console")
        ->required();
    command->add_option("--title", options->Title,
                        "New title for every DEFAULT.XBE (at most 40 UTF-16 code units)");
    command->add_flag("--passive", options->Passive,
                      "Passive mode (PASV), for a console behind a firewall");
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->callback([&run, options] { run = [options] { return RunUpload(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
