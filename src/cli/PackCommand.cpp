// `pack` and `repack`: an image made from a folder, or from another image, written under a
// temporary name (or none) beside the output and named only once complete.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ProgressLine.h"
#include "cli/TerminalObserver.h"
#include "operations/RepackImage.h"
#include "operations/Session.h"
#include "operations/XbeTitle.h"
#include "pack/ImageWriter.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;

struct Options {
    std::string Source;
    std::string Out;
    std::optional<std::string> Title;
    bool Force = false;
    bool Quiet = false;
    bool Json = false;
};

// The progress line of the bytes written; Ctrl-C, SIGTERM and SIGHUP stop the write.
class PackObserver : public TerminalObserver {
public:
    using TerminalObserver::TerminalObserver;

    void Progress(int64_t done, int64_t total) {
        m_done = done;
        m_total = total;
        Pump();
    }

private:
    std::string ProgressText() override {
        return TransferLine(static_cast<double>(m_done), static_cast<double>(m_total), Elapsed());
    }

    int64_t m_done = 0;
    int64_t m_total = 0;
};

fs::path CheckedOutput(const Options& options) {
    const fs::path out = fs::absolute(options.Out);
    std::error_code ec;
    if (!options.Force && fs::exists(fs::symlink_status(out, ec)))
        throw Error(fmt::format("{} already exists; --force replaces it", out.string()));
    return out;
}

int Interrupted(const Streams& io, std::string_view command, const fs::path& out) {
    fmt::print(io.Err, "xisopelta-cli: {} interrupted; {} was not written\n", command,
               out.string());
    return InterruptGuard::ExitCode();
}

void Summary(const Streams& io, const Options& options, std::string_view verb, const fs::path& out,
             const pack::TreeFigures& figures, double elapsed) {
    if (options.Json) {
        const Json summary = {{"image", out.string()},
                              {"files", figures.Files},
                              {"folders", figures.Folders},
                              {"bytes", figures.DataBytes},
                              {"image_bytes", figures.ImageBytes},
                              {"seconds", std::round(elapsed * 1000.0) / 1000.0}};
        fmt::print(io.Out, "{}\n", JsonText(summary));
        return;
    }
    if (options.Quiet) return;
    fmt::print(io.Out, "{} {} and {}, {}, into {} ({} bytes) in {:.1f} s ({}/s)\n", verb,
               Count(figures.Files, "file"), Count(figures.Folders, "folder"),
               Count(figures.DataBytes, "byte"), base::PrintableUtf8(out.string()),
               figures.ImageBytes, elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(figures.DataBytes) / elapsed : 0.0));
}

// An image written into the folder it packs must not hold its own older version.
void DropOutput(pack::TreeNode& folder, const struct stat& out) {
    auto& children = folder.Children;
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [&](const pack::TreeNode& child) {
                                      return !child.Folder && !child.HostFile.empty() &&
                                             child.Host.Device == out.st_dev &&
                                             child.Host.Inode == out.st_ino;
                                  }),
                   children.end());
    for (pack::TreeNode& child : children) {
        if (child.Folder) DropOutput(child, out);
    }
}

void DropOutput(pack::TreeNode& tree, const fs::path& out) {
    struct stat st {};
    if (::stat(out.c_str(), &st) == 0) DropOutput(tree, st);
}

bool ShowProgress(const Options& options, const Streams& io) {
    return !options.Quiet && io.ErrTerminal;
}

int RunPack(const Options& options, const Streams& io) {
    const fs::path out = CheckedOutput(options);
    const InterruptGuard interrupt;
    operations::Session session;
    PackObserver ui(session, io.Err, ShowProgress(options, io));

    pack::TreeNode tree = pack::TreeFromFolder(options.Source);
    DropOutput(tree, out);
    pack::WriterOptions writer;
    writer.HostFolder = options.Source;
    writer.Overwrite = options.Force;
    const pack::TreeFigures figures = pack::CheckTree(tree, writer);
    writer.Stop = [&] {
        ui.Pump();
        return InterruptGuard::Requested();
    };
    writer.Progress = [&](int64_t done) { ui.Progress(done, figures.DataBytes); };
    pack::WriteEnd end = pack::WriteEnd::Stopped;
    {
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        end = pack::WriteImageFile(tree, out, writer);
    }
    ui.ClearLine();
    if (end == pack::WriteEnd::Stopped) return Interrupted(io, "pack", out);
    Summary(io, options, "Packed", out, figures, ui.Elapsed());
    return kExitOk;
}

int RunRepack(const Options& options, const Streams& io) {
    const fs::path in = fs::absolute(options.Source);
    const fs::path out = CheckedOutput(options);
    // Refused before anything is read or written.
    if (options.Title) operations::EncodeXbeTitle(*options.Title);
    const InterruptGuard interrupt;
    operations::Session session;
    PackObserver ui(session, io.Err, ShowProgress(options, io));

    const operations::LoadResult loaded = LoadCheckedImage(session, ui, in);
    if (!loaded.Volume.TailOk && !options.Quiet) {
        fmt::print(
            io.Err,
            "xisopelta-cli: warning: the tail identifier of {} is missing; possible corruption\n",
            base::PrintableUtf8(in.string()));
    }
    operations::RepackOptions repack;
    repack.Out = out;
    repack.Overwrite = options.Force;
    repack.Title = options.Title;
    repack.Progress = [&](int64_t done, int64_t total) { ui.Progress(done, total); };
    repack.Stop = [] { return InterruptGuard::Requested(); };
    repack.Pace = operations::CopyPace::Stream;
    operations::RepackResult result;
    {
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        result = operations::RepackImage(session, ui, repack);
    }
    ui.ClearLine();
    if (result.End == pack::WriteEnd::Stopped) return Interrupted(io, "repack", out);
    Summary(io, options, "Repacked", out, result.Figures, ui.Elapsed());
    return kExitOk;
}

void AddCommonOptions(CLI::App* command, Options& options) {
    command->add_flag("-f,--force", options.Force, "Replace OUT if it exists");
    command->add_flag("-q,--quiet", options.Quiet, kQuietHelp);
    command->add_flag("--json", options.Json,
                      "Print the summary as a JSON object: image, files, folders, bytes, "
                      "image_bytes, seconds");
}

}  // namespace

void AddPackCommand(CLI::App& app, Run& run) {
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("pack", "Make an xISO image of a folder's tree");
    command->add_option("DIR", options->Source, "The folder to pack")->required();
    command->add_option("OUT", options->Out, "The image to write")->required();
    AddCommonOptions(command, *options);
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return RunPack(*options, io); }; });
}

void AddRepackCommand(CLI::App& app, Run& run) {
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "repack", "Rewrite an image as a trimmed xISO with the same tree and bytes");
    command->add_option("IN", options->Source, "The image to read (xISO or full disc)")->required();
    command->add_option("OUT", options->Out, "The image to write")->required();
    command->add_option("--title", options->Title,
                        "New title for every DEFAULT.XBE (at most 40 UTF-16 code units)");
    AddCommonOptions(command, *options);
    command->callback([&run, options] {
        run = [options](const Streams& io) { return RunRepack(*options, io); };
    });
}

}  // namespace pelta::cli
