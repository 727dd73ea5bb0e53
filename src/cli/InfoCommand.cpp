// `info`: the load's checks and the scan's figures for one image, on the same core code.
#include <memory>
#include <optional>
#include <string>

#include <fmt/ostream.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"
#include "cli/ContainerText.h"
#include "cli/Json.h"
#include "image/Partition.h"
#include "image/Volume.h"
#include "operations/ConsoleLimits.h"
#include "operations/LoadImage.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"

namespace pelta::cli {
namespace {

// Opens one image, checks it, scans it and prints the findings as text or as one JSON object.
// AddInfoCommand binds the options and leaves a closure in run; Info then does the work and hands
// its results to PrintText or PrintJson. One session carries the state: the console path limits
// are started in it before the image is opened, and the container details and console problems are
// read back from it afterwards. A damaged image still gets its report, but the exit status becomes
// a failure.
struct InfoOptions {
    std::string Image;
    bool Json = false;
    std::string Partition;
    std::string Directory;
};

// A null container or scan leaves out its lines. The checks are printed in the order they depend
// on each other, so the first one that failed explains those after it.
void PrintText(std::ostream& out, const std::string& file, const operations::LoadResult& loaded,
               const image::ContainerInfo* container, const operations::ScanResult* scan,
               const operations::ConsoleCheck& console) {
    const image::VolumeInfo& v = loaded.Volume;
    // A check that did not run says so, whatever its ok flag holds. With a good size but no header
    // identifier, the header line reads "not found" and the tail line "not checked".
    auto check = [](bool ran, bool ok) {
        return !ran ? "not checked" : ok ? "found" : "not found";
    };
    fmt::print(out, "File:        {}\n", base::PrintableUtf8(file));
    fmt::print(out, "Size:        {} bytes ({} Kb)\n", loaded.FileSize, loaded.FileSize / 1024);
    if (container) PrintContainer(out, "Container:   ", "Stored in:   ", *container);
    fmt::print(out, "Layout:      {} (game partition at byte {})\n",
               image::LayoutName(loaded.Partition.Layout), loaded.Partition.Offset);
    fmt::print(out, "Size check:  {}\n", v.SizeOk ? "ok" : "too small (67528 bytes or less)");
    fmt::print(out, "Header ID:   {}\n", check(v.SizeOk, v.HeaderOk));
    fmt::print(out, "Tail ID:     {}\n", check(v.HeaderOk, v.TailOk));
    // Without a scan there are no counts, titles or console problems to show, so the report ends
    // with the checks.
    if (!scan) return;
    fmt::print(out, "Files:       {}\n", scan->Files);
    fmt::print(out, "Folders:     {}\n", scan->Folders);
    fmt::print(out, "Total size:  {} bytes ({} Kb)\n", scan->TotalSize, scan->TotalSize / 1024);
    // One line for each DEFAULT.XBE; one too short to hold a title, or with an empty one, has
    // none.
    for (const std::string& title : scan->Titles)
        fmt::print(out, "Title:       {}\n", title.empty() ? "(none)" : base::PrintableUtf8(title));
    for (const operations::ConsoleProblem& problem : console.Problems())
        fmt::print(out, "Console:     {}: {}\n", operations::ShownPath(problem), problem.Problem);
    // Problems beyond the listed ones are known here as a number only; the JSON output carries the
    // listed ones without this count.
    if (console.Unlisted() > 0)
        fmt::print(out, "Console:     ... and {} more\n", console.Unlisted());
}

// An empty damage string means the scan met no damage, or did not run.
void PrintJson(std::ostream& out, const std::string& file, const operations::LoadResult& loaded,
               const image::ContainerInfo* container, const operations::ScanResult* scan,
               const operations::ConsoleCheck& console, const std::string& damage) {
    const image::VolumeInfo& v = loaded.Volume;
    // The file name goes in as given, not escaped for a terminal as in PrintText; JsonText deals
    // with bytes that are not UTF-8.
    Json object = {{"file", file},
                   {"size", loaded.FileSize},
                   {"container", ContainerJson(container)},
                   {"size_ok", v.SizeOk},
                   {"header_ok", v.HeaderOk},
                   {"tail_ok", v.TailOk},
                   {"layout", image::LayoutName(loaded.Partition.Layout)},
                   {"partition_offset", loaded.Partition.Offset}};
    // Without a scan these keys are absent rather than zero or null, so a reader can tell "not
    // scanned" from "no files".
    if (scan) {
        object["files"] = scan->Files;
        object["folders"] = scan->Folders;
        object["total_size"] = scan->TotalSize;
        Json titles = Json::array();
        // Empty titles are dropped here, while the text output shows them as "(none)", so this
        // array can be shorter than the list of title lines.
        for (const std::string& title : scan->Titles)
            if (!title.empty()) titles.push_back(title);
        object["titles"] = std::move(titles);
        Json problems = Json::array();
        // Console paths are held in code page 1252 and JSON needs UTF-8, hence the conversion of
        // each path.
        for (const operations::ConsoleProblem& problem : console.Problems())
            problems.push_back(
                {{"path", base::Cp1252ToUtf8(problem.Path)}, {"problem", problem.Problem}});
        object["console_problems"] = std::move(problems);
    }
    // Set last, so it follows the figures; the key exists only for a damaged image.
    if (!damage.empty()) object["error"] = damage;
    fmt::print(out, "{}\n", JsonText(object));
}

// Errors other than DamagedImage leave this function as exceptions, before anything is printed.
int Info(const InfoOptions& options, const Streams& io) {
    operations::Session session;
    // Console paths are measured below the partition path and game folder given, as the
    // upload would place them; without them, below the game folder alone.
    if (!options.Partition.empty() || !options.Directory.empty()) {
        session.ConsoleLimits.Start(operations::ConsoleGameFolder(
            base::Utf8ToCp1252(options.Partition), base::Utf8ToCp1252(options.Directory)));
    }
    // Nothing is shown on the way: the figures are printed from the result.
    operations::RunObserver quiet;
    const operations::LoadResult loaded = operations::OpenAndCheck(session, quiet, options.Image);
    const image::VolumeInfo& volume = loaded.Volume;

    std::optional<operations::ScanResult> scan;
    std::string damage;
    if (volume.SizeOk && volume.HeaderOk) {
        // Created before the try, so that whatever ScanImage has stored when it throws is still
        // there to print.
        scan.emplace();
        try {
            operations::ScanImage(session, quiet, *scan);
        } catch (const DamagedImage& e) {
            // Kept instead of rethrown: the report comes first, and the message ends up in both
            // the JSON object and the error line.
            damage = e.what();
        }
    }

    const image::ContainerInfo* container = session.ImageFile->Container();
    if (options.Json) {
        PrintJson(io.Out, options.Image, loaded, container, scan ? &*scan : nullptr,
                  session.ConsoleLimits, damage);
    } else {
        PrintText(io.Out, options.Image, loaded, container, scan ? &*scan : nullptr,
                  session.ConsoleLimits);
    }
    // Flushed before the error line is written, so that the report comes first when both streams
    // go to the same place.
    io.Out.flush();

    std::string reason = damage;
    // A failed size check takes precedence over the header, which has not been looked at in that
    // case. A missing tail identifier or a console problem sets no reason and still exits with
    // success.
    if (!volume.SizeOk) {
        reason = "not an xISO image: 67528 bytes or less";
    } else if (!volume.HeaderOk) {
        reason = "not an xISO image: header identifier not found";
    }
    if (reason.empty()) return kExitOk;
    fmt::print(io.Err, "xisopelta-cli: {}: {}\n", base::PrintableUtf8(options.Image),
               base::PrintableMessage(reason));
    return kExitFailure;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Run& run) {
    CLI::App* command =
        app.add_subcommand("info", "Check an image and show its files, folders, size and titles");
    // Shared, because the parser writes into the options after this function has returned and the
    // stored closure reads them later still.
    auto options = std::make_shared<InfoOptions>();
    command
        ->add_option("IMAGE", options->Image,
                     "The xISO image, or a CCI, CSO or ZSO image (any file of a split set)")
        ->required();
    command->add_flag(
        "--json", options->Json,
        "Print one JSON object: file, size (of the image; decompressed, for a compressed one), "
        "container (format, version, slices, stored_bytes, ratio: stored over decompressed "
        "bytes; null for an image that is not compressed), size_ok, header_ok, tail_ok, layout, "
        "partition_offset, files, folders, total_size, titles (of the DEFAULT.XBE files that "
        "hold one), console_problems");
    command->add_option(
        "--partition", options->Partition,
        "Folder on the console that would receive the game folder (for the path limit)");
    command->add_option("--dir", options->Directory,
                        "Game folder an upload would create (for the path limit)");
    command->footer(
        "Exit status: 0 when the header identifier was found, 1 when the image was rejected, "
        "could not be read or is damaged, 2 for bad usage.");
    // Parsing only records what to run. The callback keeps a reference to run, which must
    // therefore outlive the parsing.
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return Info(*options, io); }; });
}

}  // namespace pelta::cli
