// `extract`: unpacks an image into a folder with the very steps the window's Extract runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "cli/Command.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "cli/LoadCheckedImage.h"
#include "cli/ProgressLine.h"
#include "cli/SkippedText.h"
#include "cli/TerminalObserver.h"
#include "image/ImagePath.h"
#include "operations/ExtractImage.h"
#include "operations/Session.h"
#include "operations/SkipUpdate.h"
#include "operations/XbeTitle.h"

namespace pelta::cli {
namespace {

namespace fs = std::filesystem;

// The parsed command line. An empty Directory means a folder named after the image; Title is
// optional so that an absent option differs from an empty title.
struct Options {
    std::string Image;
    std::string Directory;
    std::optional<std::string> Title;
    std::vector<std::string> Paths;
    bool SkipUpdate = false;
    bool Quiet = false;
    bool Json = false;
};

// The progress line of a local extraction: bytes, percent, speed and time left.
class ExtractObserver : public TerminalObserver {
public:
    using TerminalObserver::TerminalObserver;

    void ScanFinished(const operations::ScanFigures& figures) override {
        m_total = figures.TotalSize;
    }
    // Only part of the image is unpacked: the line counts against that part.
    void SetTotal(int64_t total) { m_total = total; }
    // Folds the finished file into m_done before the next one starts counting. After a file of 100
    // bytes, 30 bytes into the next, the line shows 100 + 30 = 130.
    void FileStarted(std::string_view name, int64_t size) override {
        TerminalObserver::FileStarted(name, size);
        m_done += m_current;
        m_current = 0;
    }
    // copied is taken as the file's running count, so it replaces the old value instead of adding
    // to it.
    void BytesCopied(int64_t copied, int64_t) override { m_current = copied; }

private:
    std::string ProgressText() override {
        return TransferLine(static_cast<double>(m_done + m_current), static_cast<double>(m_total),
                            Elapsed());
    }

    int64_t m_total = 0;
    int64_t m_done = 0;
    int64_t m_current = 0;
};

// Loads the image, works out which entries to take, runs the extraction and prints the result. The
// selection is expressed twice: as run.Filter for the extraction, and as the counts in written for
// the summary, and the two must agree.
int RunExtract(const Options& options, const Streams& io) {
    const fs::path imagePath = fs::absolute(options.Image);
    // stem() drops only the last extension: "disc.1.iso" unpacks into "disc.1" in the current
    // folder.
    const fs::path target = options.Directory.empty() ? fs::current_path() / imagePath.stem()
                                                      : fs::absolute(options.Directory);

    // Refused before anything is read or written.
    if (options.Title) operations::EncodeXbeTitle(*options.Title);
    // The encoded form made above is dropped; the call serves as a check, and the run receives the
    // title as it was typed.
    const std::optional<std::string> title = options.Title;

    // Lives until the function returns, because the exit code of an interrupted run is asked from
    // it after the extraction.
    const InterruptGuard interrupt;
    operations::Session session;
    session.ProgramFolder = target.parent_path();
    ExtractObserver ui(session, io.Err, !options.Quiet && io.ErrTerminal);

    const operations::LoadResult loaded = LoadCheckedImage(session, ui, imagePath);
    if (!loaded.Volume.TailOk && !options.Quiet) {
        fmt::print(
            io.Err,
            "xisopelta-cli: warning: the tail identifier of {} is missing; possible corruption\n",
            base::PrintableUtf8(imagePath.string()));
    }

    operations::RunOptions run;
    run.Mode = operations::Mode::Local;
    run.Title = title;
    run.Destination = target;
    // No event loop here: the files are written on workers, the image read as the system reads
    // ahead.
    run.Pace = operations::CopyPace::Stream;

    // With paths, only what lies at or below them (and the folders above) is unpacked.
    const operations::ScanResult& scan = *loaded.Scan;
    // Starts as the whole image. The branches below either subtract the update folder or reset the
    // counts and build them anew.
    image::Selection written{scan.Files, scan.Folders, scan.TotalSize};
    std::vector<image::ImagePath> paths(options.Paths.begin(), options.Paths.end());
    // The update folder is left out wherever it would have been taken: whole, or the paths
    // given inside it.
    std::optional<operations::SkippedFolder> skipped;
    bool nothingLeft = false;   // every path given lay in the update folder
    bool wholeSkipped = false;  // a path given holds the whole folder
    // Stays empty without the flag or when no such folder is found; the later branches and the
    // summary rely on that.
    if (options.SkipUpdate) skipped = operations::FindSystemUpdate(*session.ImageFile);
    if (skipped && paths.empty()) {
        wholeSkipped = true;
        written.Files -= skipped->Files;
        written.Folders -= skipped->Folders;
        written.Bytes -= skipped->Bytes;
        ui.SetTotal(written.Bytes);
        run.Filter = [](const image::WalkStep& step) { return !operations::IsSystemUpdate(step); };
        // Set only for this filter. With paths, a folder may be entered for the sake of one file
        // in it, so those filters leave it unset.
        run.FilterTakesFoldersWhole = true;
    } else if (skipped) {
        // The lookup is dereferenced without a test because skipped being set means the folder was
        // found in this image.
        const std::vector<image::DirEntry> at =
            *image::ImagePath(operations::kSystemUpdateFolder).LookUp(*session.ImageFile);
        bool touched = false;
        // Drops the paths that are the update folder or lie inside it. A path that holds the
        // folder stays, and the filter leaves the folder out later. An unrelated path stays too
        // and does not mark the folder as touched.
        std::erase_if(paths, [&](const image::ImagePath& path) {
            // Where the update folder lies from the path.
            const image::ImagePath::Relation relation = path.RelationOf(at);
            if (relation == image::ImagePath::Relation::Below) touched = wholeSkipped = true;
            if (relation != image::ImagePath::Relation::Same &&
                relation != image::ImagePath::Relation::Above)
                return false;
            touched = true;
            return true;
        });
        // The paths never reached the update folder, so nothing was left out and the summary must
        // not say otherwise.
        if (!touched) skipped.reset();
        // The list was not empty on entry to this branch, so being empty now means that every path
        // was dropped. This has to be remembered, since an empty list otherwise stands for the
        // whole image.
        nothingLeft = paths.empty();
    }
    if (nothingLeft) {
        ui.SetTotal(0);
        written = image::Selection{};
        // Refuses every entry; without a filter, the run would not know that nothing was left to
        // take.
        run.Filter = [](const image::WalkStep&) { return false; };
    }
    if (!paths.empty()) {
        // Resolved after the erasure, so paths inside the update folder add nothing to the total.
        const image::Selection selected =
            image::ResolvePaths(*session.ImageFile, paths, imagePath.string());
        // wholeSkipped is set together with touched, so skipped still holds a value when it is
        // read here. Only a path that holds the folder brought its bytes into the selection, hence
        // the condition.
        ui.SetTotal(selected.Bytes - (wholeSkipped ? skipped->Bytes : 0));
        // Counted from zero by the filter as it accepts entries, which also takes in the folders
        // above the paths.
        written = image::Selection{};
        // The filter holds paths and written by reference, so both must stay in place until the
        // extraction is over. It also counts as a side effect: asking it twice about one entry
        // would count that entry twice.
        run.Filter = [&, skip = skipped.has_value()](const image::WalkStep& step) {
            // Tested before the paths, since a path that holds the update folder would otherwise
            // select it again.
            if (skip && operations::IsSystemUpdate(step)) return false;
            if (!image::Selected(step, paths)) return false;
            const image::DirEntry& entry = step.Entry();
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
    {
        // The block ends before any message is printed, so the progress line is gone by then. It
        // is cleared on an exception as well.
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        outcome = operations::RunExtraction(session, ui, run);
    }
    // Returns ahead of the summary, so an interrupted run prints no JSON object and leaves what
    // was already written in place.
    if (outcome == operations::ExtractOutcome::Aborted) {
        fmt::print(io.Err, "xisopelta-cli: extraction interrupted; {} holds a partial tree\n",
                   base::PrintableUtf8(target.string()));
        return InterruptGuard::ExitCode();
    }
    // Any other outcome, the initial Refused included, becomes an error instead of a false
    // success.
    if (outcome != operations::ExtractOutcome::Completed) throw Error("The extraction did not run");

    // Read once, so that the time and the speed in the summary rest on the same figure.
    const double elapsed = ui.Elapsed();
    // Comes before the --quiet test, because --json prints its object even when both are given.
    // Seconds are rounded to three places: 1.23456 becomes 1.235.
    if (options.Json) {
        const Json summary = {{"folder", target.string()},
                              {"files", written.Files},
                              {"folders", written.Folders},
                              {"bytes", written.Bytes},
                              {"skipped_update", SkippedJson(skipped)},
                              {"seconds", std::round(elapsed * 1000.0) / 1000.0}};
        fmt::print(io.Out, "{}\n", JsonText(summary));
        return kExitOk;
    }
    if (options.Quiet) return kExitOk;
    // A run with no measurable time reports a speed of 0 instead of dividing by zero.
    fmt::print(io.Out, "Extracted {} and {}, {}, into {} in {:.1f} s ({}/s)\n",
               Count(written.Files, "file"), Count(written.Folders, "folder"),
               Count(written.Bytes, "byte"), base::PrintableUtf8(target.string()), elapsed,
               Bytes(elapsed > 0 ? static_cast<double>(written.Bytes) / elapsed : 0.0));
    if (skipped) fmt::print(io.Out, "{}\n", SkippedText(skipped));
    return kExitOk;
}

}  // namespace

void AddExtractCommand(CLI::App& app, Run& run) {
    // Shared because the parser writes into these fields after this function has returned, and the
    // stored work reads them later still. The callback and the work each keep a copy of the
    // pointer.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("extract", "Unpack an xISO image into a folder");
    command->add_option(
        "-C,--directory", options->Directory,
        "Folder to unpack into (default: the image's name without extension, here)");
    command->add_option("--title", options->Title,
                        "New title for every DEFAULT.XBE (at most 40 UTF-16 code units)");
    command->add_flag("--skip-update", options->SkipUpdate,
                      "Leave out the $SystemUpdate folder at the root (the dashboard update a "
                      "game disc carries)");
    command->add_flag("-q,--quiet", options->Quiet, kQuietHelp);
    command->add_flag("--json", options->Json,
                      "Print the summary as a JSON object: folder, files, folders, bytes, "
                      "skipped_update, seconds");
    command->add_option("IMAGE", options->Image, "The xISO image (or a CCI, CSO or ZSO image)")
        ->required();
    // Collects any number of values after the image; none leaves the list empty, which selects
    // everything.
    command->add_option("PATH", options->Paths,
                        "Files or folders to unpack, with the folders above them (default: all)");
    // Only stores the work, so nothing is extracted during parsing. run is held by reference and
    // must outlive the parsing.
    command->callback([&run, options] {
        run = [options](const Streams& io) { return RunExtract(*options, io); };
    });
}

}  // namespace pelta::cli
