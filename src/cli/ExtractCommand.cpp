// `extract`: unpacks an image into a folder with the very steps the window's Extract runs.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "cli/Command.h"
#include "cli/ImagePaths.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ProgressLine.h"
#include "cli/TerminalFrontend.h"
#include "image/Cp1252.h"
#include "image/Error.h"
#include "operations/ExtractImage.h"
#include "operations/Session.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;
using operations::Bar;
using operations::Field;
using operations::Mode;

struct Options {
    std::string Image;
    std::string Directory;
    std::optional<std::string> Title;
    std::vector<std::string> Paths;
    bool Quiet = false;
    bool Json = false;
};

// Local mode, the title from --title, and the progress line of ProgressBar1: bytes, percent,
// speed and time left.
class ExtractFrontend : public TerminalFrontend {
public:
    ExtractFrontend(operations::Session& session, bool showProgress,
                    std::optional<std::string> title)
        : TerminalFrontend(session, showProgress), m_title(std::move(title)) {}

    void SetBar(Bar bar, int32_t position, int32_t maximum) override {
        if (bar != Bar::ProgressBar1) return;
        m_kilobytes = std::max<int64_t>(m_kilobytes, position);
        m_maximum = maximum;
    }
    Mode GetMode() const override { return Mode::Local; }
    bool TitleChecked() const override { return m_title.has_value(); }
    std::string FieldText(Field field) const override {
        return field == Field::RenXBEEdit && m_title ? *m_title : std::string();
    }

private:
    std::string ProgressText() override {
        return TransferLine(static_cast<double>(m_kilobytes) * 1024.0,
                            static_cast<double>(m_maximum) * 1024.0, Elapsed());
    }

    std::optional<std::string> m_title;
    int64_t m_kilobytes = 0;
    int64_t m_maximum = 0;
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
    ExtractFrontend ui(session, !options.Quiet && ::isatty(STDERR_FILENO), title);

    const operations::LoadResult loaded = LoadCheckedImage(session, ui, imagePath);
    if (!loaded.Volume.TailOk && !options.Quiet) {
        fmt::print(
            stderr,
            "xisopelta-cli: warning: the tail identifier of {} is missing; possible corruption\n",
            imagePath.string());
    }

    // With paths, only what lies at or below them (and the folders above) is unpacked.
    const operations::ScanResult& scan = *loaded.Scan;
    Selection written{scan.Files, scan.Folders, scan.TotalSize};
    operations::EntryFilter filter;
    std::vector<ImagePath> paths(options.Paths.begin(), options.Paths.end());
    if (!paths.empty()) {
        const Selection selected = ResolvePaths(*session.ImageFile, paths, imagePath.string());
        operations::SetBarMaximum(
            session, ui, Bar::ProgressBar1,
            static_cast<int32_t>(std::min<int64_t>(selected.Bytes / 1024, INT32_MAX)));
        written = Selection{};
        filter = [&](const image::WalkState& state) {
            if (!Selected(state, paths)) return false;
            const image::DirEntry& entry = state.EntryStack[state.Depth];
            if (entry.IsFolder()) {
                ++written.Folders;
            } else {
                ++written.Files;
                written.Bytes += entry.FileSize;
            }
            return true;
        };
    }

    operations::ExtractOutcome outcome = operations::ExtractOutcome::Refused;
    try {
        outcome = operations::RunExtraction(session, ui, filter);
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

    const double elapsed = ui.Elapsed();
    if (options.Json) {
        fmt::print(
            "{{\"folder\":{},\"files\":{},\"folders\":{},\"bytes\":{},\"seconds\":{:.3f}}}\n",
            JsonString(target.string()), written.Files, written.Folders, written.Bytes, elapsed);
        return kExitOk;
    }
    fmt::print("Extracted {} files and {} folders, {} bytes, into {} in {:.1f} s ({}/s)\n",
               written.Files, written.Folders, written.Bytes, target.string(), elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(written.Bytes) / elapsed : 0.0));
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
    command->add_flag("--json", options->Json,
                      "Print the summary as a JSON object: folder, files, folders, bytes, seconds");
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->add_option("PATH", options->Paths,
                        "Files or folders to unpack, with the folders above them (default: all)");
    command->callback([&run, options] { run = [options] { return RunExtract(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
