// `extract`: unpacks an image into a folder with the very steps the window's Extract runs.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "cli/Command.h"
#include "image/Cp1252.h"
#include "image/Error.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;
using operations::Bar;
using operations::Field;
using operations::Mode;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
}

// Ctrl-C asks for an abort, as the Abort button does; a second Ctrl-C ends the program at once.
class InterruptGuard {
public:
    InterruptGuard() {
        g_interrupted = 0;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_previous);
    }
    ~InterruptGuard() { ::sigaction(SIGINT, &m_previous, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction m_previous {};
};

struct Options {
    std::string Image;
    std::string Directory;
    std::optional<std::string> Title;
    bool Quiet = false;
};

std::string Bytes(double bytes) {
    constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string Clock(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{}:{:02}", s / 60, s % 60);
}

// The command line as a front end: Local mode, the title from --title, OK to every question, and
// a progress line on stderr when that is a terminal.
class TerminalFrontend : public operations::Frontend {
public:
    TerminalFrontend(operations::Session& session, bool showProgress,
                     std::optional<std::string> title)
        : m_session(session), m_showProgress(showProgress), m_title(std::move(title)) {}

    void SetText(operations::Text, std::string_view) override { Poll(); }
    void SetBar(Bar bar, int32_t position, int32_t maximum) override {
        if (bar != Bar::ProgressBar1) return;
        m_kilobytes = std::max<int64_t>(m_kilobytes, position);
        m_maximum = maximum;
    }
    void Pump() override {
        Poll();
        if (m_showProgress) Draw(false);
    }
    bool AskOkCancel(std::string_view) override { return true; }
    Mode GetMode() const override { return Mode::Local; }
    bool TitleChecked() const override { return m_title.has_value(); }
    std::string FieldText(Field field) const override {
        return field == Field::RenXBEEdit && m_title ? *m_title : std::string();
    }

    bool Interrupted() const { return g_interrupted != 0; }
    void Start() { m_start = std::chrono::steady_clock::now(); }
    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }
    void ClearLine() {
        if (m_drawn) std::fputs("\r\033[K", stderr);
        m_drawn = false;
    }

private:
    // A signal handler may only set a flag; it becomes the abort request at the next pump.
    void Poll() {
        if (g_interrupted && !m_session.AbortRequested) m_session.AbortRequested = true;
    }

    void Draw(bool force) {
        const auto now = std::chrono::steady_clock::now();
        if (!force && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
        m_lastDraw = now;
        const double done = static_cast<double>(m_kilobytes) * 1024.0;
        const double total = static_cast<double>(m_maximum) * 1024.0;
        const double elapsed = Elapsed();
        const double speed = elapsed > 0 ? done / elapsed : 0.0;
        const double percent =
            m_maximum > 0 ? 100.0 * static_cast<double>(m_kilobytes) / m_maximum : 100.0;
        const std::string left = speed > 0 ? Clock((total - done) / speed) : std::string("--:--");
        fmt::print(stderr, "\r\033[K{} / {}  {:3.0f}%  {}/s  {} left", Bytes(done), Bytes(total),
                   percent, Bytes(speed), left);
        std::fflush(stderr);
        m_drawn = true;
    }

    operations::Session& m_session;
    bool m_showProgress;
    std::optional<std::string> m_title;
    int64_t m_kilobytes = 0;
    int64_t m_maximum = 0;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_lastDraw{};
};

int RunExtract(const Options& options) {
    const fs::path imagePath = fs::absolute(options.Image);
    const fs::path target = options.Directory.empty() ? fs::current_path() / imagePath.stem()
                                                      : fs::absolute(options.Directory);

    std::optional<std::string> title;
    if (options.Title) {
        title = image::Utf8ToCp1252(*options.Title);
        if (title->size() > 40) throw Error("The title may hold at most 40 characters");
    }

    const InterruptGuard interrupt;
    operations::Session session;
    session.ProgramFolder = target.parent_path();
    session.ExtractRoot = target;
    session.WorkFolder = target;
    TerminalFrontend ui(session, !options.Quiet && ::isatty(STDERR_FILENO), title);
    ui.Start();

    const std::optional<operations::LoadResult> loaded =
        operations::LoadImage(session, ui, imagePath);
    if (!loaded) throw Error(fmt::format("Cannot load {}", imagePath.string()));
    if (!loaded->Volume.SizeOk)
        throw Error(fmt::format("{} is not an xISO image: it is too small", imagePath.string()));
    if (!loaded->Volume.HeaderOk || !loaded->Scan) {
        throw Error(fmt::format("{} is not an xISO image: its header identifier is missing",
                                imagePath.string()));
    }
    if (!loaded->Volume.TailOk && !options.Quiet) {
        fmt::print(
            stderr,
            "xisopelta-cli: warning: the tail identifier of {} is missing; possible corruption\n",
            imagePath.string());
    }

    operations::ExtractOutcome outcome = operations::ExtractOutcome::Refused;
    try {
        outcome = operations::RunExtraction(session, ui);
    } catch (...) {
        ui.ClearLine();
        throw;
    }
    ui.ClearLine();
    if (outcome == operations::ExtractOutcome::Aborted) {
        fmt::print(stderr, "xisopelta-cli: extraction interrupted; {} holds a partial tree\n",
                   target.string());
        return kExitInterrupted;
    }
    if (outcome != operations::ExtractOutcome::Completed) throw Error("The extraction did not run");

    const operations::ScanResult& scan = *loaded->Scan;
    const double elapsed = ui.Elapsed();
    fmt::print("Extracted {} files and {} folders, {} bytes, into {} in {:.1f} s ({}/s)\n",
               scan.Files, scan.Folders, scan.TotalSize, target.string(), elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(scan.TotalSize) / elapsed : 0.0));
    return kExitOk;
}

const Registrar kExtractCommand([](CLI::App& app, Run& run) {
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("extract", "Unpack an xISO image into a folder");
    command->add_option(
        "-C,--directory", options->Directory,
        "Folder to unpack into (default: the image's name without extension, here)");
    command->add_option("--title", options->Title,
                        "New title for every DEFAULT.XBE (at most 40 characters)");
    command->add_flag("-q,--quiet", options->Quiet, "Print nothing but the summary");
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->callback([&run, options] { run = [options] { return RunExtract(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
