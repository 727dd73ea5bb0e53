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
};

void PrintText(const std::string& file, const image::PartitionSource& source,
               const image::VolumeInfo& v, const operations::ScanResult* scan) {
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
}

void PrintJson(const std::string& file, const image::PartitionSource& source,
               const image::VolumeInfo& v, const operations::ScanResult* scan,
               const std::string& damage) {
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
        try {
            operations::ScanImage(session, ui, *scan);
        } catch (const DamagedImage& e) {
            damage = e.what();
        }
    }

    if (options.Json) {
        PrintJson(options.Image, source, volume, scan ? &*scan : nullptr, damage);
    } else {
        PrintText(options.Image, source, volume, scan ? &*scan : nullptr);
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
                      "partition_offset, files, folders, total_size, titles");
    command->footer(
        "Exit status: 0 when the header identifier was found, 1 when the image was rejected, "
        "could not be read or is damaged, 2 for bad usage.");
    command->callback([&run, options] { run = [options] { return Info(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
