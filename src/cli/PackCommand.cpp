// `pack` and `repack`: an image made from a folder, or from another image (or from several, into
// a folder), as an xISO or compressed, written under a temporary name (or none) beside the
// output and named only once complete.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "base/SystemError.h"
#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ProgressLine.h"
#include "cli/TerminalObserver.h"
#include "image/Slices.h"
#include "operations/PackFolder.h"
#include "operations/RepackBatch.h"
#include "operations/RepackImage.h"
#include "operations/Session.h"
#include "operations/XbeTitle.h"
#include "pack/ContainerWriter.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;

// Writes images from a folder, from one image or from a batch of images. The Add functions bind a
// shared Options to the parser and leave a closure in run. RunPack, RunRepack and RunRepackMany
// first refuse what can be refused early, then set up an InterruptGuard, a session and a
// PackObserver, and start the operation with callbacks for progress and stopping. Progress goes to
// the error stream and results to standard output, so the progress line is cleared before a result
// is printed. A stopped run returns the signal's exit code.
struct Options {
    std::vector<std::string> Files;  // DIR OUT, IN OUT, or (with OutputDir) IN...
    std::string OutputDir;
    std::optional<std::string> Title;
    std::string Format = "xiso";
    int Level = pack::kDefaultLevel;
    unsigned Jobs = 1;
    bool SkipUpdate = false;
    bool Force = false;
    bool Quiet = false;
    bool Json = false;
};

// The progress line of the bytes written; Ctrl-C, SIGTERM and SIGHUP stop the write.
class PackObserver : public TerminalObserver {
public:
    using TerminalObserver::TerminalObserver;

    // The figures are stored before Pump runs, so that a line drawn from there through
    // ProgressText shows the new ones.
    void Progress(int64_t done, int64_t total, std::string prefix = {}) {
        m_done = done;
        m_total = total;
        m_prefix = std::move(prefix);
        Pump();
    }

private:
    // Puts the caller's prefix, such as "[2/5] " in a batch, before the transfer figures; single
    // runs leave it empty.
    std::string ProgressText() override {
        return m_prefix +
               TransferLine(static_cast<double>(m_done), static_cast<double>(m_total), Elapsed());
    }

    // State of the latest Progress call. It stays as it is between calls, so a Pump from elsewhere
    // redraws the same figures with a newer elapsed time.
    int64_t m_done = 0;
    int64_t m_total = 0;
    std::string m_prefix;
};

// An empty result stands for a plain xISO, for which the level is not used.
std::optional<pack::ContainerOptions> ContainerOf(const Options& options) {
    if (options.Format == "xiso") return std::nullopt;
    pack::ContainerOptions container;
    // Everything but "cci" becomes Cso here. That holds because the --format check lets only xiso,
    // cci and cso through, so a new format needs a case of its own here.
    container.Format =
        options.Format == "cci" ? pack::ContainerFormat::Cci : pack::ContainerFormat::Cso;
    container.Level = options.Level;
    return container;
}

// Makes the path absolute and refuses an existing output before any work is done. The operations
// are given the Force flag too, as their Overwrite option.
fs::path CheckedOutput(const Options& options, const std::string& given) {
    const fs::path out = fs::absolute(given);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone also counts as
    // existing. If the status cannot be read, the path does not count as existing and the error is
    // left to the write.
    if (!options.Force && fs::exists(fs::symlink_status(out, ec)))
        throw Error(fmt::format("{} already exists; --force replaces it", out.string()));
    return out;
}

// Expects the progress line to be cleared already. For Ctrl-C the returned code is 128 + 2 = 130.
int Interrupted(const Streams& io, std::string_view command, const fs::path& out) {
    fmt::print(io.Err, "xisopelta-cli: {} interrupted; {} was not written\n", command,
               out.string());
    return InterruptGuard::ExitCode();
}

Json SkippedJson(const std::optional<operations::SkippedFolder>& skipped) {
    // Nothing skipped gives a JSON null, so the skipped_update key is present either way.
    if (!skipped) return nullptr;
    return {{"name", skipped->Name},
            {"files", skipped->Files},
            {"folders", skipped->Folders},
            {"bytes", skipped->Bytes}};
}

// The keys come out in the order written here, which is also the order the --json help lists them
// in.
Json ImageJson(const Options& options, const fs::path& out, const operations::WrittenImage& written,
               double seconds) {
    Json slices = Json::array();
    for (const fs::path& file : written.Files) slices.push_back(file.string());
    const pack::TreeFigures& figures = written.Figures;
    // The seconds are rounded to three decimals: 1.23456 becomes 1234.56, then 1235, then 1.235.
    return {{"image", out.string()},
            {"files", figures.Files},
            {"folders", figures.Folders},
            {"bytes", figures.DataBytes},
            {"image_bytes", figures.ImageBytes},
            {"format", options.Format},
            {"slices", std::move(slices)},
            {"stored_bytes", written.StoredBytes},
            {"skipped_update", SkippedJson(written.Skipped)},
            {"seconds", std::round(seconds * 1000.0) / 1000.0}};
}

// "game.iso (733020160 bytes)", or for a compressed image "game.1.cci (CCI, 412 MiB in 2
// files, 56% of 699 MiB)".
std::string Written(const Options& options, const operations::WrittenImage& written) {
    // front() on an empty list is undefined, so an image without files gets an empty name instead.
    const std::string first =
        base::PrintableUtf8(written.Files.empty() ? std::string() : written.Files.front().string());
    const int64_t image = written.Figures.ImageBytes;
    if (options.Format == "xiso") return fmt::format("{} ({} bytes)", first, image);
    std::string format = options.Format;
    // toupper takes values in the range of unsigned char, hence the parameter type; a negative
    // char would be undefined.
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Stored size as a share of the decompressed image: 300 MiB stored for a 400 MiB image gives
    // 75%. An empty image gives 0 instead of a division by zero.
    const double percent =
        image > 0 ? 100.0 * static_cast<double>(written.StoredBytes) / static_cast<double>(image)
                  : 0.0;
    // Only the first file is named; the number of files is added when there is more than one.
    return fmt::format(
        "{} ({}, {}{}, {:.0f}% of {})", first, format,
        Bytes(static_cast<double>(written.StoredBytes)),
        written.Files.size() > 1 ? fmt::format(" in {} files", written.Files.size()) : "", percent,
        Bytes(static_cast<double>(image)));
}

// "; skipped $SystemUpdate (3 files and 1 folder, 1234 bytes)", or nothing.
std::string SkippedText(const std::optional<operations::SkippedFolder>& skipped) {
    // The empty string tells RunRepackMany to leave out the separator as well; Summary does not
    // call this without a skipped folder.
    if (!skipped) return {};
    return fmt::format("Skipped {} ({} and {}, {})", base::PrintableUtf8(skipped->Name),
                       Count(skipped->Files, "file"), Count(skipped->Folders, "folder"),
                       Count(skipped->Bytes, "byte"));
}

void Summary(const Streams& io, const Options& options, std::string_view verb, const fs::path& out,
             const operations::WrittenImage& written, double elapsed) {
    // Tested before Quiet, so --json prints its object even together with --quiet.
    if (options.Json) {
        fmt::print(io.Out, "{}\n", JsonText(ImageJson(options, out, written, elapsed)));
        return;
    }
    if (options.Quiet) return;
    const pack::TreeFigures& figures = written.Figures;
    // The rate counts the bytes of the files, not the size of the image: 500 MiB of files in 10 s
    // is 50 MiB/s. An elapsed time of zero shows a rate of 0.
    fmt::print(io.Out, "{} {} and {}, {}, into {} in {:.1f} s ({}/s)\n", verb,
               Count(figures.Files, "file"), Count(figures.Folders, "folder"),
               Count(figures.DataBytes, "byte"), Written(options, written), elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(figures.DataBytes) / elapsed : 0.0));
    if (written.Skipped) fmt::print(io.Out, "{}\n", SkippedText(written.Skipped));
}

// A redirected error stream gets no progress line. --json does not turn it off, because the object
// goes to the other stream.
bool ShowProgress(const Options& options, const Streams& io) {
    return !options.Quiet && io.ErrTerminal;
}

// Both names are present in Files: AddPackCommand sizes it to two and requires each argument.
int RunPack(const Options& options, const Streams& io) {
    const fs::path out = CheckedOutput(options, options.Files[1]);
    // From here on a first signal is recorded instead of ending the program, and the Stop callback
    // has to notice it.
    const InterruptGuard interrupt;
    operations::Session session;
    PackObserver ui(session, io.Err, ShowProgress(options, io));

    operations::PackOptions pack;
    pack.Folder = options.Files[0];
    pack.Out = out;
    pack.Overwrite = options.Force;
    pack.Container = ContainerOf(options);
    pack.SkipUpdate = options.SkipUpdate;
    // PackFolder is not given the observer, so this callback also pumps it, which gives the
    // progress line a turn even when no new bytes are reported.
    pack.Stop = [&] {
        ui.Pump();
        return InterruptGuard::Requested();
    };
    pack.Progress = [&](int64_t done, int64_t total) { ui.Progress(done, total); };
    operations::PackResult result;
    {
        // Clears the line when the block ends, also when PackFolder throws, so that neither the
        // summary nor an error message lands on the same line.
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        result = operations::PackFolder(pack);
    }
    // Decided by how the write ended, not by Requested(): a signal that comes once the image is
    // complete does not turn the result into an interruption.
    if (result.End == pack::WriteEnd::Stopped) return Interrupted(io, "pack", out);
    Summary(io, options, "Packed", out, result, ui.Elapsed());
    return kExitOk;
}

// A missing tail identifier does not stop a repack; it gives this warning, which --quiet
// suppresses.
void WarnTail(const Streams& io, const Options& options, const fs::path& in) {
    if (options.Quiet) return;
    fmt::print(
        io.Err,
        "xisopelta-cli: warning: the tail identifier of {} is missing; possible corruption\n",
        base::PrintableUtf8(in.string()));
}

// Holds the choices that a single repack and each image of a batch have in common. The output, the
// progress and the stop callback are left for the caller to set.
operations::RepackOptions RepackChoices(const Options& options) {
    operations::RepackOptions repack;
    repack.Overwrite = options.Force;
    repack.Title = options.Title;
    repack.Container = ContainerOf(options);
    repack.SkipUpdate = options.SkipUpdate;
    repack.Pace = operations::CopyPace::Stream;
    return repack;
}

int RunRepack(const Options& options, const Streams& io) {
    const fs::path in = fs::absolute(options.Files[0]);
    const fs::path out = CheckedOutput(options, options.Files[1]);
    // Refused before anything is read or written.
    if (options.Title) operations::EncodeXbeTitle(*options.Title);
    const InterruptGuard interrupt;
    operations::Session session;
    PackObserver ui(session, io.Err, ShowProgress(options, io));

    // Must come before RepackImage, which is given no input path and works on the image that this
    // call leaves in the session.
    const operations::LoadResult loaded = LoadCheckedImage(session, ui, in);
    if (!loaded.Volume.TailOk) WarnTail(io, options, in);
    operations::RepackOptions repack = RepackChoices(options);
    repack.Out = out;
    repack.Progress = [&](int64_t done, int64_t total) { ui.Progress(done, total); };
    // Does not pump the observer as the callback in RunPack does, because RepackImage receives the
    // observer itself.
    repack.Stop = [] { return InterruptGuard::Requested(); };
    operations::RepackResult result;
    {
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        result = operations::RepackImage(session, ui, repack);
    }
    if (result.End == pack::WriteEnd::Stopped) return Interrupted(io, "repack", out);
    Summary(io, options, "Repacked", out, result, ui.Elapsed());
    return kExitOk;
}

// Where an input goes in the output folder: its name without the extension (and without a
// slice's number), with the format's.
fs::path OutputFor(const Options& options, const fs::path& folder, const fs::path& in) {
    // The format name serves as the extension: "game.iso" becomes "game.xiso" for an xISO, and
    // "disc.1.cci" becomes "disc.cso" for cso. For a slice, the base name replaces the stem, which
    // would still hold the number.
    std::string stem = in.stem().string();
    if (const std::optional<image::SliceName> slice = image::ParseSliceName(in))
        stem = fs::path(slice->Base).filename().string();
    return folder / (stem + "." + options.Format);
}

// Several images into one folder, one line (or JSON object) each, in the order given.
int RunRepackMany(const Options& options, const Streams& io) {
    // The encoded title is dropped: the call is made for its check, so that a title that cannot be
    // used is refused before the folder is created.
    if (options.Title) operations::EncodeXbeTitle(*options.Title);
    // Made as mkdir -p makes it: the place is the user's to choose.
    const fs::path folder = fs::absolute(options.OutputDir);
    // The result is an error number, with zero for success.
    if (const int err = base::MakeFolders(folder, 0777))
        throw base::SystemError("create folder", folder, err);
    // Stays unchanged while the batch runs: the callbacks refer to it, and the index of each ended
    // item points into it.
    std::vector<operations::RepackItem> items;
    for (const std::string& file : options.Files) {
        const fs::path in = fs::absolute(file);
        items.push_back({in, OutputFor(options, folder, in)});
    }

    const InterruptGuard interrupt;
    operations::Session session;
    PackObserver ui(session, io.Err, ShowProgress(options, io));
    // Inputs that failed, in the order they ended, which with several jobs need not be the order
    // given.
    std::vector<std::string> failed;
    operations::RepackBatchOptions batch;
    batch.Each = RepackChoices(options);
    batch.Jobs = options.Jobs;
    batch.Stop = [] { return InterruptGuard::Requested(); };
    // The total in the prefix is the number of inputs: with two of five ended, it reads "[2/5] ".
    batch.Progress = [&](int64_t done, int64_t total, size_t ended) {
        ui.Progress(done, total, fmt::format("[{}/{}] ", ended, items.size()));
    };
    // Called as an image ends, while others may still be under way. It prints that image's result
    // and remembers a failure for the summary line and the exit status.
    batch.Ended = [&](const operations::RepackItemEnd& end) {
        // The result may go to the same terminal as the progress line, so that line has to go
        // first.
        ui.ClearLine();
        const operations::RepackItem& item = items[end.Index];
        const std::string shownIn = base::PrintableUtf8(item.In.string());
        // One failed image does not end the batch. Its error is printed even with --quiet, and the
        // result is not touched, as only the path below reads it.
        if (end.Ended == operations::RepackItemEnd::State::Failed) {
            failed.push_back(shownIn);
            if (options.Json) {
                fmt::print(io.Out, "{}\n",
                           JsonText({{"input", item.In.string()},
                                     {"image", item.Out.string()},
                                     {"status", "error"},
                                     {"error", end.Error}}));
            } else {
                fmt::print(io.Out, "{}: error: {}\n", shownIn, base::PrintableMessage(end.Error));
            }
            // Flushed for each image, so that a reader on a pipe sees a result as soon as it
            // exists.
            io.Out.flush();
            return;
        }
        if (!end.TailOk) WarnTail(io, options, item.In);
        const operations::RepackResult& result = *end.Result;
        if (options.Json) {
            Json line = {{"input", item.In.string()}, {"status", "repacked"}};
            // Adds the image's keys after input and status, so both kinds of line begin with the
            // input's name.
            line.update(ImageJson(options, item.Out, result, end.Seconds));
            fmt::print(io.Out, "{}\n", JsonText(line));
        } else if (!options.Quiet) {
            const std::string skipped = SkippedText(result.Skipped);
            fmt::print(io.Out, "{}: repacked {} and {} into {} in {:.1f} s{}\n", shownIn,
                       Count(result.Figures.Files, "file"), Count(result.Figures.Folders, "folder"),
                       Written(options, result), end.Seconds,
                       skipped.empty() ? "" : "; " + skipped);
        }
        io.Out.flush();
    };
    operations::RepackBatchEnd ended;
    {
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        ended = operations::RepackImages(items, batch);
    }
    // Comes before the look at failures: a stopped batch returns the signal's code even if some
    // images had failed. Images that ended earlier have already had their lines printed.
    if (ended.Stopped) {
        fmt::print(io.Err,
                   "xisopelta-cli: repack interrupted; the images under way were not "
                   "written\n");
        return InterruptGuard::ExitCode();
    }
    // A single failure is enough for a failing exit status, however many images were written.
    if (failed.empty()) return kExitOk;
    std::string names;
    for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
    fmt::print(io.Err, "xisopelta-cli: {} of {} could not be repacked: {}\n", failed.size(),
               Count(static_cast<int64_t>(items.size()), "image"), names);
    return kExitFailure;
}

// The parser keeps references into options, so the caller has to keep the object alive until
// parsing is over; both callers do so by capturing a shared pointer in the callback.
void AddCommonOptions(CLI::App* command, Options& options) {
    command
        ->add_option("--format", options.Format,
                     "What to write: xiso (default), cci or cso (compressed with LZ4, split "
                     "where the console's file limit needs it)")
        ->check(CLI::IsMember({"xiso", "cci", "cso"}));
    // Accepted with xiso as well, where ContainerOf returns before it reads the level.
    command
        ->add_option("--level", options.Level,
                     "Compression level for cci and cso: 1 to 12, LZ4's high compression "
                     "(default 12), or 0 for its fast mode")
        ->check(CLI::Range(pack::kFastLevel, pack::kHighestLevel));
    command->add_flag("--skip-update", options.SkipUpdate,
                      "Leave out the $SystemUpdate folder at the root (the dashboard update a "
                      "game disc carries)");
    command->add_flag("-f,--force", options.Force, "Replace OUT if it exists");
    command->add_flag("-q,--quiet", options.Quiet, kQuietHelp);
    command->add_flag("--json", options.Json,
                      "Print the summary as a JSON object: image, files, folders, bytes, "
                      "image_bytes, format, slices, stored_bytes, skipped_update, seconds");
}

}  // namespace

void AddPackCommand(CLI::App& app, Run& run) {
    // pack and repack each own an Options, so values bound for one command do not reach the other.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("pack", "Make an image of a folder's tree");
    // Sized before the two elements are bound below. The parser holds references to them, and a
    // later resize could leave those dangling.
    options->Files.resize(2);
    command->add_option("DIR", options->Files[0], "The folder to pack")->required();
    command->add_option("OUT", options->Files[1], "The image to write")->required();
    AddCommonOptions(command, *options);
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return RunPack(*options, io); }; });
}

void AddRepackCommand(CLI::App& app, Run& run) {
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "repack",
        "Rewrite an image as a trimmed xISO (or a compressed one) with the same tree and "
        "bytes");
    // Bound to the whole list, so it takes any number of names from one up; the callback below
    // checks the count once it is known whether -o was given.
    command
        ->add_option("IN OUT", options->Files,
                     "The image to read (xISO, full disc, CCI or CSO) and the image to write; "
                     "with -o, the images to read")
        ->required();
    command->add_option("-o,--output-dir", options->OutputDir,
                        "Write each image given into this folder, named after it with the "
                        "format's extension");
    // Read by RunRepackMany alone, so it has no effect without -o.
    command->add_option("--jobs", options->Jobs, "With -o: images repacked at once (default 1)")
        ->check(CLI::Range(1, 64));
    command->add_option("--title", options->Title,
                        "New title for every DEFAULT.XBE (at most 40 UTF-16 code units)");
    AddCommonOptions(command, *options);
    // The count is checked during parsing, so a wrong number of names is reported as bad usage
    // before any file is touched. Without -o exactly two names are needed; with it, every name is
    // an input.
    command->callback([&run, options] {
        if (options->OutputDir.empty() && options->Files.size() != 2)
            throw CLI::ValidationError("IN OUT",
                                       "give one image and its output, or -o DIR and "
                                       "the images");
        // The same test on OutputDir as in the check above picks the run, so RunRepack can rely on
        // having exactly two names.
        run = [options](const Streams& io) {
            return options->OutputDir.empty() ? RunRepack(*options, io)
                                              : RunRepackMany(*options, io);
        };
    });
}

}  // namespace pelta::cli
