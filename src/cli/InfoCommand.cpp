// `info`: the load's checks and the scan's figures for one image, on the same core code.
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "cli/Command.h"
#include "cli/Json.h"
#include "image/Cp1252.h"
#include "image/Error.h"
#include "image/Partition.h"
#include "image/Volume.h"
#include "operations/ConsoleLimits.h"
#include "operations/Frontend.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"

namespace pelta::cli {
namespace {

// The scan shows nothing here: the figures are printed from its result.
class QuietFrontend : public operations::Frontend {};

struct InfoOptions {
    std::string Image;
    bool Json = false;
    std::string Partition;
    std::string Directory;
};

void PrintText(const std::string& file, const image::PartitionSource& source,
               const image::VolumeInfo& v, const operations::ScanResult* scan,
               const operations::ConsoleCheck& console) {
    auto check = [](bool ran, bool ok) {
        return !ran ? "not checked" : ok ? "found" : "not found";
    };
    fmt::print("File:        {}\n", file);
    fmt::print("Size:        {} bytes ({} Kb)\n", source.FileSize(), source.FileSize() / 1024);
    fmt::print("Layout:      {} (game partition at byte {})\n",
               image::LayoutName(source.Place().Layout), source.Place().Offset);
    fmt::print("Size check:  {}\n", v.SizeOk ? "ok" : "too small (67528 bytes or less)");
    fmt::print("Header ID:   {}\n", check(v.SizeOk, v.HeaderOk));
    fmt::print("Tail ID:     {}\n", check(v.HeaderOk, v.TailOk));
    if (!scan) return;
    fmt::print("Files:       {}\n", scan->Files);
    fmt::print("Folders:     {}\n", scan->Folders);
    fmt::print("Total size:  {} bytes ({} Kb)\n", scan->TotalSize, scan->TotalSize / 1024);
    for (const std::string& title : scan->Titles)
        fmt::print("Title:       {}\n", image::Cp1252ToUtf8(title));
    for (const operations::ConsoleProblem& problem : console.Problems())
        fmt::print("Console:     {}: {}\n", operations::ShownPath(problem), problem.Problem);
    if (console.Unlisted() > 0) fmt::print("Console:     ... and {} more\n", console.Unlisted());
}

void PrintJson(const std::string& file, const image::PartitionSource& source,
               const image::VolumeInfo& v, const operations::ScanResult* scan,
               const operations::ConsoleCheck& console, const std::string& damage) {
    std::string out =
        fmt::format(R"({{"file":{},"size":{},"size_ok":{},"header_ok":{},"tail_ok":{},"layout":{},)"
                    R"("partition_offset":{})",
                    JsonString(file), source.FileSize(), JsonBool(v.SizeOk), JsonBool(v.HeaderOk),
                    JsonBool(v.TailOk), JsonString(image::LayoutName(source.Place().Layout)),
                    source.Place().Offset);
    if (scan) {
        out += fmt::format(R"(,"files":{},"folders":{},"total_size":{},"titles":[)", scan->Files,
                           scan->Folders, scan->TotalSize);
        for (size_t i = 0; i < scan->Titles.size(); ++i) {
            out += (i ? "," : "") + JsonString(image::Cp1252ToUtf8(scan->Titles[i]));
        }
        out += R"(],"console_problems":[)";
        const auto& problems = console.Problems();
        for (size_t i = 0; i < problems.size(); ++i) {
            out += fmt::format(R"({}{{"path":{},"problem":{}}})", i ? "," : "",
                               JsonString(image::Cp1252ToUtf8(problems[i].Path)),
                               JsonString(problems[i].Problem));
        }
        out += "]";
    }
    if (!damage.empty()) out += R"(,"error":)" + JsonString(damage);
    fmt::print("{}}}\n", out);
}

int Info(const InfoOptions& options) {
    operations::Session session;
    QuietFrontend ui;
    auto opened = image::OpenImage(options.Image);
    const image::PartitionSource& source = *opened;
    session.ImageFile = std::move(opened);
    session.ImagePath = options.Image;
    const image::VolumeInfo volume = image::CheckVolume(*session.ImageFile);

    std::optional<operations::ScanResult> scan;
    std::string damage;
    if (volume.HeaderOk) {
        session.Walk.ResetTables();
        session.Walk.TableSectors[0] = volume.RootSector;
        scan.emplace();
        // Console paths are measured below the partition path and game folder given, as the
        // upload would place them; without them, below the game folder alone.
        if (!options.Partition.empty() || !options.Directory.empty()) {
            session.ConsoleLimits.Start(operations::ConsoleGameFolder(
                image::Utf8ToCp1252(options.Partition), image::Utf8ToCp1252(options.Directory)));
        }
        try {
            operations::ScanImage(session, ui, *scan);
        } catch (const DamagedImage& e) {
            damage = e.what();
        }
    }

    if (options.Json) {
        PrintJson(options.Image, source, volume, scan ? &*scan : nullptr, session.ConsoleLimits,
                  damage);
    } else {
        PrintText(options.Image, source, volume, scan ? &*scan : nullptr, session.ConsoleLimits);
    }
    std::fflush(stdout);

    std::string reason = damage;
    if (!volume.SizeOk) {
        reason = "not an xISO image: 67528 bytes or less";
    } else if (!volume.HeaderOk) {
        reason = "not an xISO image: header identifier not found";
    }
    if (reason.empty()) return kExitOk;
    fmt::print(stderr, "xisopelta-cli: {}: {}\n", options.Image, reason);
    return kExitFailure;
}

const Registrar kRegistrar([](CLI::App& app, Run& run) {
    CLI::App* command =
        app.add_subcommand("info", "Check an image and show its files, folders, size and titles");
    auto options = std::make_shared<InfoOptions>();
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->add_flag("--json", options->Json,
                      "Print one JSON object: file, size, size_ok, header_ok, tail_ok, layout, "
                      "partition_offset, files, folders, total_size, titles, console_problems");
    command->add_option(
        "--partition", options->Partition,
        "Folder on the console that would receive the game folder (for the path limit)");
    command->add_option("--dir", options->Directory,
                        "Game folder an upload would create (for the path limit)");
    command->footer(
        "Exit status: 0 when the header identifier was found, 1 when the image was rejected, "
        "could not be read or is damaged, 2 for bad usage.");
    command->callback([&run, options] { run = [options] { return Info(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
