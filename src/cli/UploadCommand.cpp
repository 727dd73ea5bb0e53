// `upload`: sends xISO images to the console file by file, with the steps of Pelta mode, each
// file read straight from the image into the data connection.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ostream.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ReadPassword.h"
#include "cli/SkippedText.h"
#include "cli/TerminalObserver.h"
#include "operations/ConsoleLimits.h"
#include "operations/Session.h"
#include "operations/SettingsSteps.h"
#include "operations/SkipUpdate.h"
#include "operations/UploadImage.h"
#include "operations/XbeTitle.h"
#include "settings/ProgramFolder.h"
#include "settings/SettingsFile.h"
#include "transfer/ConsoleTransfer.h"
#include "transfer/ConsoleTransferSet.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The connect time-out's bounds in seconds. The window's 250 ms is too short for a console on
// Wi-Fi, behind a VPN or before its first ARP answer; past two minutes the system has given up
// on the connection itself (its SYN retries end after 127 s).
constexpr double kDefaultConnectTimeout = 5.0;
constexpr double kMinConnectTimeout = 0.01;
constexpr double kMaxConnectTimeout = 120.0;

// Connections at once by default: enough to hide a console's time for each stored file (it
// makes the file and its folder entry before it answers) behind the other connections' bytes.
constexpr int kDefaultConnections = 3;

struct Options {
    std::optional<std::string> Host;
    uint16_t Port = 21;
    std::optional<std::string> User;
    bool PasswordStdin = false;
    std::optional<std::string> Partition;
    std::optional<std::string> Directory;
    std::optional<std::string> Title;
    bool Passive = false;
    bool NoVerify = false;
    bool Resume = false;
    unsigned FolderPauseMs = 0;
    double ConnectTimeout = kDefaultConnectTimeout;
    bool SkipUpdate = false;
    int Connections = kDefaultConnections;
    bool Json = false;
    std::vector<std::string> Images;
};

// One image of the call, and how its upload went.
struct ImageJob {
    using Status = operations::UploadStatus;

    fs::path Path;
    std::string Folder;  // Windows-1252, as the console gets it
    int64_t Files = 0;   // as its scan counted them
    // The connections the console took for it (1 with --connections 1).
    int Connections = 0;
    std::unique_ptr<operations::Session> Session;
    // None while it waits to be sent.
    std::optional<Status> State;
    // Its figures, once it was sent.
    operations::UploadResult Result;
    std::string Why;
    // The failure was told in full as it happened (a refusal of several lines).
    bool Reported = false;
};

// Figures of the whole call, shared by the progress of each image.
struct SetProgress {
    size_t Images = 0;
    int64_t Total = 0;      // bytes of every image that is or was to be sent
    int64_t Files = 0;      // files of those images
    int64_t FilesDone = 0;  // files sent or skipped by the images before the current one
    int64_t Done = 0;       // bytes sent or skipped by the images before the current one
    int64_t Sent = 0;       // bytes sent by them (the speed counts only these)
    SteadyClock::time_point Start = SteadyClock::now();
    std::set<std::string> Notes;  // said once per call
};

std::string Shortened(std::string text, size_t width) {
    if (text.size() > width) text = text.substr(0, width - 3) + "...";
    return text;
}

// One line for an error text that may hold line breaks, outside text escaped.
std::string OneLine(std::string_view message) {
    std::string text = base::PrintableMessage(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// The progress line of one image in the set: the image, the file, bytes, speed and time left
// for the whole set.
class UploadObserver : public TerminalObserver {
public:
    UploadObserver(operations::Session& session, std::ostream& err, bool showProgress,
                   SetProgress& set, size_t index, std::string imageName)
        : TerminalObserver(session, err, showProgress),
          m_set(set),
          m_index(index),
          m_image(std::move(imageName)) {}

    // Every report of a store tests for an interrupt, so that it stops the file between two of
    // its pieces.
    void SendStarted(std::string_view rawName, int64_t size) override {
        m_stores.assign(1, {std::string(rawName), {0, size, 0.0}});
        Poll();
    }
    void SendAdvanced(const transfer::SendFigures& figures) override {
        if (!m_stores.empty()) m_stores.front().Figures = figures;
        Poll();
    }
    void SendFinished(int64_t size) override {
        m_done += size;
        m_sent += size;
        ++m_files;
        if (m_stores.size() == 1) m_stores.clear();
        Poll();
    }
    void SendSkipped(std::string_view, int64_t size) override {
        m_done += size;
        ++m_files;
        Poll();
    }
    void ConnectionsSending(std::span<const transfer::ConnectionStore> stores) override {
        m_stores.assign(stores.begin(), stores.end());
        Poll();
    }
    void ScanFinished(const operations::ScanFigures& figures) override {
        m_scannedFiles = figures.Files;
    }
    int64_t ScannedFiles() const { return m_scannedFiles; }
    void ConsoleNote(std::string_view text) override {
        if (!m_set.Notes.insert(std::string(text)).second) return;
        ClearLine();
        fmt::print(m_err, "xisopelta-cli: {}\n", text);
    }

private:
    // One connection: the image, its file and how much of it went, then the set's figures.
    // Several: the set's figures, the files, then each connection's file and its share sent.
    std::string ProgressText() override {
        const double elapsed =
            std::chrono::duration<double>(SteadyClock::now() - m_set.Start).count();
        int64_t underWay = 0;
        for (const transfer::ConnectionStore& store : m_stores) underWay += store.Figures.Sent;
        const auto sent = static_cast<double>(m_set.Sent + m_sent + underWay);
        const auto done = static_cast<double>(m_set.Done + m_done + underWay);
        const auto total = static_cast<double>(m_set.Total);
        const double speed = elapsed > 0 ? sent / elapsed : 0.0;
        const double percent = m_set.Total > 0 ? 100.0 * done / total : 100.0;
        const std::string left =
            speed > 0 ? Clock(std::max(0.0, total - done) / speed) : std::string("--:--");
        const std::string image =
            m_set.Images > 1
                ? fmt::format("[{}/{}] {}", m_index + 1, m_set.Images, Shortened(m_image, 20))
                : Shortened(m_image, 20);
        if (m_stores.size() <= 1) {
            const transfer::ConnectionStore none;
            const transfer::ConnectionStore& store = m_stores.empty() ? none : m_stores.front();
            return fmt::format("{} {:<30} {:>4}/{} Kb | {:3.0f}%  {}/s  {} left", image,
                               Shortened(base::PrintableCp1252(store.RawName), 30),
                               store.Figures.Sent / 1024, store.Figures.Size / 1024, percent,
                               Bytes(speed), left);
        }
        std::string line = fmt::format("{} {:3.0f}%  {}/{} files  {}/s  {} left |", image, percent,
                                       m_set.FilesDone + m_files, m_set.Files, Bytes(speed), left);
        for (size_t i = 0; i < m_stores.size(); ++i) {
            const transfer::ConnectionStore& store = m_stores[i];
            if (store.RawName.empty()) {
                line += fmt::format(" {}:-", i + 1);
                continue;
            }
            const int64_t size = store.Figures.Size;
            line += fmt::format(
                " {}:{} {:.0f}%", i + 1, Shortened(base::PrintableCp1252(store.RawName), 14),
                size > 0
                    ? 100.0 * static_cast<double>(store.Figures.Sent) / static_cast<double>(size)
                    : 100.0);
        }
        return line;
    }

    SetProgress& m_set;
    size_t m_index;
    std::string m_image;
    // The store under way on each connection (one entry for a single connection).
    std::vector<transfer::ConnectionStore> m_stores;
    int64_t m_done = 0;
    int64_t m_sent = 0;
    int64_t m_files = 0;
    int64_t m_scannedFiles = 0;
};

// Why there is no saved password to use.
std::string NoPasswordReason(const operations::SettingsLoad& loaded) {
    if (loaded.Found != operations::SettingsFound::PasswordUnreadable) return "no password saved";
    return "the saved password cannot be read (" +
           (loaded.Reason.empty() ? std::string("saved by another user or machine, or damaged")
                                  : loaded.Reason) +
           ")";
}

// The console settings every image of the call shares: settings.txt, then the options. None
// when a signal came while the password was read.
// No password saved (no file, an empty third line, or one that cannot be read) and none on
// stdin: a terminal is asked for it; anything else fails here, before a connection is tried,
// instead of logging in with an empty one that the console refuses with a bare "Authentication
// failed.".
std::optional<transfer::ConsoleSettings> ConsoleSettingsFor(const Options& options,
                                                            const fs::path& settingsFolder,
                                                            const Streams& io) {
    transfer::ConsoleSettings console;
    const fs::path settingsFile = settings::SettingsPath(settingsFolder);
    operations::SettingsLoad loaded;
    if (settings::SettingsFileExists(settingsFile)) {
        loaded = operations::LoadSettings(settingsFolder, operations::Into(console));
    }
    if (options.Host) console.Host = base::Utf8ToCp1252(*options.Host);
    if (options.User) console.Login = base::Utf8ToCp1252(*options.User);
    if (options.Partition) console.Partition = base::Utf8ToCp1252(*options.Partition);
    if (console.Host.empty()) {
        throw Error("No console address: give --host or save one in " + settingsFile.string());
    }
    const bool prompt = !options.PasswordStdin && console.Password.empty();
    if (prompt && !io.InTerminal) {
        throw Error(fmt::format(
            "{} in {}; use --password-stdin (an empty line for a console without one) or save "
            "one with `xisopelta-cli settings set --password-stdin`",
            NoPasswordReason(loaded), settingsFile.string()));
    }
    if (prompt && loaded.Found == operations::SettingsFound::PasswordUnreadable)
        fmt::print(io.Err, "xisopelta-cli: {}\n", NoPasswordReason(loaded));
    if (options.PasswordStdin || prompt) {
        const std::string whose =
            console.Login.empty() ? base::PrintableCp1252(console.Host)
                                  : fmt::format("{} at {}", base::PrintableCp1252(console.Login),
                                                base::PrintableCp1252(console.Host));
        const std::optional<std::string> password =
            prompt ? ReadPassword(io, fmt::format("FTP password for {}: ", whose))
                   : ReadPassword(io);
        if (!password) return std::nullopt;
        console.Password = base::Utf8ToCp1252(*password);
    }
    return console;
}

// The title as the XBE will hold it, refused before anything is read or sent when it cannot.
std::optional<std::string> TitleFor(const Options& options) {
    if (!options.Title || options.Title->empty()) return std::nullopt;
    operations::EncodeXbeTitle(*options.Title);
    return *options.Title;
}

// Each image with its game folder: --dir for a single image, else the image's own name.
std::vector<ImageJob> JobsFor(const Options& options) {
    if (options.Images.size() > 1 && options.Directory) {
        throw Error(
            "--dir names the folder of a single image; with several, each folder is named after "
            "its image");
    }
    std::vector<ImageJob> jobs;
    for (const std::string& image : options.Images) {
        ImageJob job;
        job.Path = fs::absolute(image);
        job.Folder = operations::GameFolderFor(options.Directory, job.Path);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The bytes of an image's files that go to the console.
// What an image's upload is to send: its files and bytes, less the update folder's when it is
// left out.
struct ToSend {
    int64_t Bytes = 0;
    int64_t Files = 0;
};

ToSend WhatToSend(operations::Session& session, int64_t scannedFiles, bool skipUpdate) {
    const std::optional<operations::SkippedFolder> skipped =
        skipUpdate ? operations::FindSystemUpdate(*session.ImageFile) : std::nullopt;
    return {session.TotalSize - (skipped ? skipped->Bytes : 0),
            scannedFiles - (skipped ? skipped->Files : 0)};
}

// Loads and scans every image first, so that the progress knows the whole set's size. An image
// that cannot be loaded fails, and the others go on.
// An image the console's file system cannot hold fails here, before any connection, naming its
// first problems.
void LoadImages(std::vector<ImageJob>& jobs, SetProgress& set, const fs::path& programFolder,
                const transfer::ConsoleSettings& console, bool skipUpdate, const Streams& io) {
    for (size_t i = 0; i < jobs.size(); ++i) {
        ImageJob& job = jobs[i];
        job.Session = std::make_unique<operations::Session>();
        job.Session->ProgramFolder = programFolder;
        UploadObserver quiet(*job.Session, io.Err, false, set, i, job.Path.filename().string());
        transfer::ConsoleSettings into = console;
        into.GameFolder = job.Folder;
        try {
            LoadCheckedImage(*job.Session, quiet, job.Path);
            if (const auto refusal = operations::UploadRefusalFor(*job.Session, into)) {
                fmt::print(io.Err, "xisopelta-cli: {}: {}\n",
                           base::PrintableUtf8(job.Path.string()), refusal->Message);
                job.State = ImageJob::Status::Failed;
                job.Why =
                    fmt::format("the console's file system cannot hold it ({} {})",
                                refusal->Problems, refusal->Problems == 1 ? "problem" : "problems");
                job.Reported = true;
                job.Session.reset();
                continue;
            }
            const ToSend toSend = WhatToSend(*job.Session, quiet.ScannedFiles(), skipUpdate);
            set.Total += toSend.Bytes;
            set.Files += toSend.Files;
            job.Files = toSend.Files;
        } catch (const Error& e) {
            job.State = ImageJob::Status::Failed;
            job.Why = OneLine(e.what());
            job.Session.reset();
        }
    }
}

// The console's steps with the options' choices: one connection speaks as it always has, more
// share the image's files.
std::unique_ptr<transfer::ConsoleSteps> ConsoleFor(const Options& options,
                                                   transfer::ConsoleObserver& observer) {
    transfer::FtpOptions ftp;
    ftp.Passive = options.Passive;
    ftp.ConnectTimeout = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.ConnectTimeout));
    transfer::UploadChoices choices;
    choices.Verify = !options.NoVerify;
    choices.Resume = options.Resume;
    choices.NameExistingFolder = true;
    // 0: no pause, and a refused CWD into a new folder is the only one that waits.
    choices.RetryRefusedFolder = options.FolderPauseMs == 0;
    const std::chrono::milliseconds pause(options.FolderPauseMs);
    // A signal also ends a wait on the console at once, instead of at the next step.
    auto cancel = [] { return InterruptGuard::Requested(); };
    if (options.Connections <= 1) {
        auto transfer = std::make_unique<transfer::ConsoleTransfer>(observer, options.Port, ftp);
        transfer->SetChoices(choices);
        transfer->SetFolderPause(pause);
        transfer->Client().Events().Cancel = cancel;
        return transfer;
    }
    auto set = std::make_unique<transfer::ConsoleTransferSet>(observer, options.Port, ftp,
                                                              options.Connections);
    set->SetChoices(choices);
    set->SetFolderPause(pause);
    set->SetCancel(cancel);
    return set;
}

// Sends one loaded image into its folder; the job records how it went.
void UploadImage(ImageJob& job, size_t index, const Options& options,
                 const operations::RunOptions& common, SetProgress& set, const Streams& io) {
    operations::Session& session = *job.Session;
    UploadObserver ui(session, io.Err, io.ErrTerminal, set, index, job.Path.filename().string());
    operations::UploadRequest request{common, operations::UploadSource::Streamed,
                                      options.SkipUpdate};
    request.Run.Console.GameFolder = job.Folder;

    const std::unique_ptr<transfer::ConsoleSteps> console = ConsoleFor(options, ui);

    job.Result = operations::UploadImage(session, ui, request, *console);
    const auto* shared = dynamic_cast<const transfer::ConsoleTransferSet*>(console.get());
    job.Connections = shared != nullptr ? shared->Accepted() : 1;
    ui.ClearLine();
    set.Done += session.TotalSize - (job.Result.Skipped ? job.Result.Skipped->Bytes : 0);
    set.FilesDone += job.Files;
    set.Sent += job.Result.BytesSent;
    job.State = job.Result.Status;
    // A signal that came just before a failure was not yet the run's stop request.
    if (job.Result.Failure && InterruptGuard::Requested())
        job.State = ImageJob::Status::Interrupted;
    job.Why = job.Result.GameFolderExists
                  ? job.Result.Reason + " Add --resume to continue the upload into it."
                  : OneLine(job.Result.Reason);
}

std::string UploadedLine(const ImageJob& job, bool resume) {
    const operations::UploadResult& done = job.Result;
    std::string line = fmt::format(
        "Uploaded {} files, {} bytes, into {} in {:.1f} s ({}/s)", done.FilesSent, done.BytesSent,
        base::PrintableCp1252(job.Folder), done.Seconds,
        Bytes(done.Seconds > 0 ? static_cast<double>(done.BytesSent) / done.Seconds : 0.0));
    if (resume || done.FilesSkipped > 0) {
        line += fmt::format("; skipped {} files, {} bytes, already there", done.FilesSkipped,
                            done.BytesSkipped);
    }
    return line;
}

const char* StatusWord(const std::optional<ImageJob::Status>& status) {
    if (status == ImageJob::Status::Uploaded) return "uploaded";
    if (status == ImageJob::Status::Failed) return "failed";
    if (status == ImageJob::Status::Interrupted) return "interrupted";
    return "not started";
}

// One JSON object a line, one line per image.
void PrintJson(std::ostream& out, const std::vector<ImageJob>& jobs) {
    for (const ImageJob& job : jobs) {
        Json line = {{"image", job.Path.string()},
                     {"folder", base::Cp1252ToUtf8(job.Folder)},
                     {"status", StatusWord(job.State)},
                     {"files_sent", job.Result.FilesSent},
                     {"files_skipped", job.Result.FilesSkipped},
                     {"bytes", job.Result.BytesSent},
                     {"bytes_skipped", job.Result.BytesSkipped},
                     {"skipped_update", SkippedJson(job.Result.Skipped)},
                     {"seconds", std::round(job.Result.Seconds * 1000.0) / 1000.0},
                     {"connections", job.Connections}};
        if (!job.Why.empty()) line["error"] = job.Why;
        fmt::print(out, "{}\n", JsonText(line));
    }
}

// What the user reads at the end: with one image its line (or its failure on stderr), with
// several one line per image on stdout.
void PrintSummary(const Streams& io, const std::vector<ImageJob>& jobs, bool resume) {
    if (jobs.size() == 1) {
        const ImageJob& job = jobs.front();
        if (job.State == ImageJob::Status::Uploaded) {
            fmt::print(io.Out, "{}\n", UploadedLine(job, resume));
            if (job.Result.Skipped) fmt::print(io.Out, "{}\n", SkippedText(job.Result.Skipped));
        } else if (job.State == ImageJob::Status::Failed && !job.Reported)
            fmt::print(io.Err, "xisopelta-cli: upload failed: {}\n", job.Why);
        return;
    }
    for (const ImageJob& job : jobs) {
        const std::string name = base::PrintableUtf8(job.Path.filename().string());
        if (job.State == ImageJob::Status::Uploaded) {
            fmt::print(io.Out, "{}: {}\n", name, UploadedLine(job, resume));
            if (job.Result.Skipped)
                fmt::print(io.Out, "{}: {}\n", name, SkippedText(job.Result.Skipped));
        } else if (job.State == ImageJob::Status::Failed)
            fmt::print(io.Out, "{}: failed: {}\n", name, job.Why);
        else
            fmt::print(io.Out, "{}: {}\n", name, StatusWord(job.State));
    }
}

int RunUpload(const Options& options, const Streams& io) {
    const fs::path programFolder = settings::ProgramFolder();
    std::vector<ImageJob> jobs = JobsFor(options);
    operations::RunOptions common;
    common.Mode = operations::Mode::Pelta;
    common.Title = TitleFor(options);

    // From here on a signal is a request to stop (and the password prompt restores echo).
    const InterruptGuard interrupt;
    const std::optional<transfer::ConsoleSettings> console =
        ConsoleSettingsFor(options, settings::CurrentUserFolders().Settings, io);
    if (!console) {
        fmt::print(io.Err, "xisopelta-cli: upload interrupted before it began\n");
        return InterruptGuard::ExitCode();
    }
    common.Console = *console;
    SetProgress set;
    set.Images = jobs.size();
    LoadImages(jobs, set, programFolder, common.Console, options.SkipUpdate, io);
    set.Start = SteadyClock::now();

    bool interrupted = false;
    for (size_t i = 0; i < jobs.size() && !interrupted; ++i) {
        ImageJob& job = jobs[i];
        if (!job.State) {
            UploadImage(job, i, options, common, set, io);
            job.Session.reset();
        }
        if (job.State == ImageJob::Status::Interrupted) {
            interrupted = true;
            fmt::print(io.Err,
                       "xisopelta-cli: upload interrupted after {} files; the console holds a "
                       "partial tree\n",
                       job.Result.FilesSent);
        } else if (job.State == ImageJob::Status::Failed && jobs.size() > 1 && !job.Reported) {
            fmt::print(io.Err, "xisopelta-cli: {}: upload failed: {}\n",
                       job.Path.filename().string(), job.Why);
        }
    }

    if (options.Json)
        PrintJson(io.Out, jobs);
    else
        PrintSummary(io, jobs, options.Resume);
    if (interrupted) return InterruptGuard::ExitCode();
    const bool anyFailed = std::any_of(jobs.begin(), jobs.end(), [](const ImageJob& job) {
        return job.State != ImageJob::Status::Uploaded;
    });
    return anyFailed ? kExitFailure : kExitOk;
}

}  // namespace

void AddUploadCommand(CLI::App& app, Run& run) {
    auto options = std::make_shared<Options>();
    CLI::App* command =
        app.add_subcommand("upload", "Send xISO images to the console's FTP server, file by file");
    command->add_option("--host", options->Host, "Console address (default: from settings.txt)");
    command->add_option("--port", options->Port, "FTP port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    command->add_option("--user", options->User, "FTP login (default: from settings.txt)");
    command->add_flag("--password-stdin", options->PasswordStdin,
                      "Read the FTP password from the first line of stdin");
    command->add_option("--partition", options->Partition,
                        "Folder on the console that receives the game folders");
    command
        ->add_option("--dir", options->Directory,
                     "Game folder to create on the console (one image only; default: the "
                     "image's name)")
        ->check([](const std::string& folder) { return operations::GameFolderProblem(folder); });
    command->add_option("--title", options->Title,
                        "New title for every DEFAULT.XBE (at most 40 UTF-16 code units)");
    command->add_flag("--passive", options->Passive,
                      "Passive mode (PASV), for a console behind a firewall");
    command->add_flag("--no-verify", options->NoVerify,
                      "Do not ask the console for each file's size after its store");
    command->add_flag("--resume", options->Resume,
                      "Continue an earlier upload into the same folder: enter existing folders, "
                      "skip files of the same size");
    command
        ->add_option("--folder-pause", options->FolderPauseMs,
                     "Milliseconds between making a folder and entering it (0: none, and one "
                     "retry after 250 ms if the console refuses; 250: as the window does)")
        ->capture_default_str();
    command
        ->add_option("--connect-timeout", options->ConnectTimeout,
                     "Seconds to wait for the console to take the connection, fractions too (the "
                     "window waits 0.25)")
        ->check([](const std::string& text) -> std::string {
            // Checked on the text, so that NaN, infinities and stray letters are refused too.
            double seconds = 0.0;
            size_t used = 0;
            try {
                seconds = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != text.size() || !(seconds >= kMinConnectTimeout) ||
                !(seconds <= kMaxConnectTimeout)) {
                return fmt::format("The connect time-out is seconds from {} to {}, not \"{}\"",
                                   kMinConnectTimeout, kMaxConnectTimeout,
                                   base::PrintableUtf8(text));
            }
            return {};
        })
        ->capture_default_str();
    command
        ->add_option("--connections", options->Connections,
                     "FTP connections at once, sharing the image's files (1: one, as the window "
                     "uses)")
        ->check(CLI::Range(1, transfer::ConsoleTransferSet::kMaxConnections))
        ->capture_default_str();
    command->add_flag("--skip-update", options->SkipUpdate,
                      "Leave out the $SystemUpdate folder at the root (the dashboard update a "
                      "game disc carries)");
    command->add_flag("--json", options->Json,
                      "At the end, one JSON object per image on stdout: image, folder, status, "
                      "files_sent, files_skipped, bytes, bytes_skipped, skipped_update, seconds, "
                      "connections, error");
    command->add_option("IMAGE", options->Images, "The xISO images (or CCI, CSO or ZSO images)")
        ->required();
    command->callback([&run, options] {
        run = [options](const Streams& io) { return RunUpload(*options, io); };
    });
}

}  // namespace pelta::cli
