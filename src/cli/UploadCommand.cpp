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

#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ReadPassword.h"
#include "cli/TerminalFrontend.h"
#include "image/Cp1252.h"
#include "image/Error.h"
#include "operations/ConsoleLimits.h"
#include "operations/ExtractImage.h"
#include "operations/Session.h"
#include "operations/SettingsSteps.h"
#include "settings/ProgramFolder.h"
#include "settings/SettingsFile.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;
using operations::Bar;
using operations::Field;
using operations::Mode;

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

// The window of a Pelta run: the fields hold the settings and options, and the progress line
// shows the current file, the image's percent, speed and time left.
class UploadFrontend : public TerminalFrontend {
public:
    using TerminalFrontend::TerminalFrontend;

    void SetBar(Bar bar, int32_t position, int32_t maximum) override {
        m_bars[bar] = {position, maximum};
    }
    Mode GetMode() const override { return Mode::Pelta; }
    bool TitleChecked() const override { return !FieldText(Field::RenXBEEdit).empty(); }
    std::string FieldText(Field field) const override {
        auto it = m_fields.find(field);
        return it == m_fields.end() ? std::string() : it->second;
    }
    void SetFieldText(Field field, std::string_view text) override {
        m_fields[field] = std::string(text);
    }

private:
    std::string ProgressText() override {
        const auto file = m_bars[Bar::ProgressBar2];
        const auto image = m_bars[Bar::ProgressBar3];
        const double done = (static_cast<double>(image.first) + file.first) * 1024.0;
        const double total = static_cast<double>(image.second) * 1024.0;
        const double elapsed = Elapsed();
        const double speed = elapsed > 0 ? done / elapsed : 0.0;
        const double percent = image.second > 0 ? 100.0 * done / total : 100.0;
        const std::string left =
            speed > 0 ? Clock(std::max(0.0, total - done) / speed) : std::string("--:--");
        const int32_t depth = m_session.Walk.Depth;
        std::string name;
        if (depth >= 0 && depth < image::kMaxDepth)
            name = image::Cp1252ToUtf8(m_session.Walk.EntryStack[depth].RawName());
        if (name.size() > 30) name = name.substr(0, 27) + "...";
        return fmt::format("{:<30} {:>4}/{} Kb | image {:3.0f}%  {}/s  {} left", name, file.first,
                           file.second, percent, Bytes(speed), left);
    }

    std::map<Field, std::string> m_fields;
    std::map<Bar, std::pair<int32_t, int32_t>> m_bars;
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

    operations::Session session;
    session.ProgramFolder = programFolder;
    UploadFrontend ui(session, ::isatty(STDERR_FILENO) != 0);
    if (settings::SettingsFileExists(settings::SettingsPath(programFolder))) {
        operations::LoadSettings(ui, programFolder);
    }
    if (options.Host) ui.SetFieldText(Field::XboxIPEdit, image::Utf8ToCp1252(*options.Host));
    if (options.User) ui.SetFieldText(Field::LoginEdit, image::Utf8ToCp1252(*options.User));
    if (options.PasswordStdin)
        ui.SetFieldText(Field::PassEdit, image::Utf8ToCp1252(ReadPassword()));
    if (options.Partition)
        ui.SetFieldText(Field::PartEdit, image::Utf8ToCp1252(*options.Partition));
    ui.SetFieldText(Field::XboxDirEdit, image::Utf8ToCp1252(options.Directory));
    if (options.Title) {
        const std::string title = image::Utf8ToCp1252(*options.Title);
        if (title.size() > 40) throw Error("The title may hold at most 40 characters");
        ui.SetFieldText(Field::RenXBEEdit, title);
    }
    if (ui.FieldText(Field::XboxIPEdit).empty()) {
        throw Error("No console address: give --host or save one in " +
                    settings::SettingsPath(programFolder).string());
    }
    if (options.Directory.empty()) throw Error("The game folder (--dir) may not be empty");

    const InterruptGuard interrupt;
    const StagingFolder staging;
    session.ExtractRoot = staging.Path();
    session.WorkFolder = staging.Path();

    transfer::FtpOptions ftp;
    ftp.Passive = options.Passive;
    transfer::ConsoleTransfer console(session, ui, options.Port, ftp);
    // Ctrl-C also ends a wait on the console at once, instead of at the next step.
    console.Client().Events().Cancel = [] { return InterruptGuard::Requested(); };
    session.Console = &console;

    // The scan checks the image against the console's limits for this game folder.
    LoadCheckedImage(session, ui, imagePath);
    const operations::ConsoleSummary problems =
        session.ConsoleLimits.For(console.GameFolderPath(), kProblemsShown);
    if (problems.Total > 0) {
        fmt::print(stderr, "xisopelta-cli: {}: {}\n", options.Image,
                   operations::ConsoleRefusal(problems, "\n"));
        return kExitFailure;
    }

    const auto interrupted = [&console] {
        fmt::print(
            stderr,
            "xisopelta-cli: upload interrupted after {} files; the console holds a partial tree\n",
            console.FilesSent());
        return kExitInterrupted;
    };
    operations::ExtractOutcome outcome = operations::ExtractOutcome::Refused;
    try {
        outcome = operations::RunExtraction(session, ui);
    } catch (const Error& e) {
        ui.ClearLine();
        if (InterruptGuard::Requested()) return interrupted();
        std::string reason = e.what();
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
            reason.pop_back();
        for (char& c : reason) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        fmt::print(stderr, "xisopelta-cli: upload failed: {}\n", reason);
        return kExitFailure;
    }
    ui.ClearLine();
    if (outcome == operations::ExtractOutcome::Aborted) return interrupted();
    if (outcome != operations::ExtractOutcome::Completed || !console.WrappedUp() ||
        console.BytesSent() != session.TotalSize) {
        fmt::print(stderr,
                   "xisopelta-cli: upload incomplete: {} of {} bytes confirmed by the console\n",
                   console.BytesSent(), session.TotalSize);
        return kExitFailure;
    }
    const double elapsed = ui.Elapsed();
    fmt::print("Uploaded {} files, {} bytes, into {} in {:.1f} s ({}/s)\n", console.FilesSent(),
               console.BytesSent(), options.Directory, elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(console.BytesSent()) / elapsed : 0.0));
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
                        "New title for every DEFAULT.XBE (at most 40 characters)");
    command->add_flag("--passive", options->Passive,
                      "Passive mode (PASV), for a console behind a firewall");
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->callback([&run, options] { run = [options] { return RunUpload(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
