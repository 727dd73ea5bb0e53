// `hash`: the digests of an image file and of its game partition, and with --files of each file.
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/ostream.h>

#include "base/Cp1252.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "cli/Command.h"
#include "cli/ContainerText.h"
#include "cli/DigestProgress.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "operations/HashImage.h"
#include "operations/Session.h"

namespace pelta::cli {
namespace {

// CLI11 writes into these fields while it parses, after AddHashCommand has returned, so the struct
// lives behind a shared pointer there.
struct HashCommandOptions {
    std::string Image;
    bool Json = false;
    bool Files = false;
};

// Used for the whole file and for the partition alike, so both carry the same four keys.
Json DigestsJson(int64_t size, const operations::Digests& d) {
    return {{"size", size},
            {"crc32", operations::Crc32Hex(d.Crc32)},
            {"md5", operations::Hex(d.Md5)},
            {"sha1", operations::Hex(d.Sha1)}};
}

// The layout and partition keys are written even when no partition was found, with null as their
// value, so a reader can count on them. Only "files" comes and goes, with the flag.
void PrintJson(std::ostream& out, const std::string& file, const operations::ImageHashes& h,
               bool files) {
    Json object = {{"file", file}};
    // Merged into the top level, so the file's own size and digests sit beside "file", while the
    // partition's are nested under their own key.
    object.update(DigestsJson(h.FileSize, h.File));
    object["container"] = ContainerJson(h.Container ? &*h.Container : nullptr);
    // Json() is the null value. Both arms are wrapped in Json because the conditional needs one
    // common type.
    object["layout"] = h.PartitionFound ? Json(image::LayoutName(h.Partition.Layout)) : Json();
    object["partition_offset"] = h.PartitionFound ? Json(h.Partition.Offset) : Json();
    object["partition"] = h.PartitionFound ? DigestsJson(h.PartitionSize, h.Game) : Json();
    // Decided by the flag and not by whether the list is empty: with --files, an image without
    // files gives [], and without it the key is absent.
    if (files) {
        Json list = Json::array();
        for (const operations::FileDigest& f : h.Files) {
            // Paths are held as Windows-1252 bytes, and JSON text has to be UTF-8.
            list.push_back({{"path", base::Cp1252ToUtf8(f.Path)},
                            {"size", f.Size},
                            {"crc32", operations::Crc32Hex(f.Crc32)},
                            {"sha1", operations::Hex(f.Sha1)}});
        }
        object["files"] = std::move(list);
    }
    fmt::print(out, "{}\n", JsonText(object));
}

// Takes no flag for the files: it prints a line for each digest in h.Files, so an empty list adds
// nothing.
void PrintText(std::ostream& out, const std::string& file, const operations::ImageHashes& h) {
    fmt::print(out, "File:            {}\n", base::PrintableUtf8(file));
    fmt::print(out, "Size:            {} bytes\n", h.FileSize);
    fmt::print(out, "CRC32:           {}\n", operations::Crc32Hex(h.File.Crc32));
    fmt::print(out, "MD5:             {}\n", operations::Hex(h.File.Md5));
    fmt::print(out, "SHA-1:           {}\n", operations::Hex(h.File.Sha1));
    if (h.Container) PrintContainer(out, "Container:       ", "Stored in:       ", *h.Container);
    if (!h.PartitionFound) {
        fmt::print(out, "Layout:          no game partition found\n");
    } else {
        fmt::print(out, "Layout:          {} (game partition at byte {})\n",
                   image::LayoutName(h.Partition.Layout), h.Partition.Offset);
        fmt::print(out, "Partition size:  {} bytes\n", h.PartitionSize);
        fmt::print(out, "Partition CRC32: {}\n", operations::Crc32Hex(h.Game.Crc32));
        fmt::print(out, "Partition MD5:   {}\n", operations::Hex(h.Game.Md5));
        fmt::print(out, "Partition SHA-1: {}\n", operations::Hex(h.Game.Sha1));
    }
    // One line a file, as the digest tools print theirs: CRC32, SHA-1, size, path.
    for (const operations::FileDigest& f : h.Files) {
        // The size is right-aligned in ten columns; a longer one is not cut but pushes its path to
        // the right.
        fmt::print(out, "{}  {}  {:>10}  {}\n", operations::Crc32Hex(f.Crc32),
                   operations::Hex(f.Sha1), f.Size, base::PrintableCp1252(f.Path));
    }
}

// Results go to io.Out and the interruption message to io.Err, so redirected output holds digests
// only.
int RunHash(const HashCommandOptions& options, const Streams& io) {
    // Declared first, so it is destroyed last and covers the hashing as well as the printing.
    const InterruptGuard interrupt;
    operations::Session session;
    DigestProgress ui(
        session, io.Err, io.ErrTerminal,
        base::PrintableUtf8(std::filesystem::path(options.Image).filename().string()));
    operations::HashOptions hash;
    hash.Files = options.Files;
    // Has to come before HashImage, which is handed this same options object.
    ui.Attach(hash);
    // Declared outside the block below so that the result outlives the cleanup of the progress
    // line.
    std::optional<operations::ImageHashes> hashes;
    {
        // Runs when the block ends, also when HashImage throws, so the progress line is cleared
        // before a result or an error is printed.
        const base::ScopeExit clearLine([&] { ui.ClearLine(); });
        hashes = operations::HashImage(options.Image, hash);
    }
    // No value is taken as an interruption: nothing reaches io.Out, and the exit code comes from
    // the guard.
    if (!hashes) {
        fmt::print(io.Err, "xisopelta-cli: hash interrupted\n");
        return InterruptGuard::ExitCode();
    }
    if (options.Json) {
        PrintJson(io.Out, options.Image, *hashes, options.Files);
    } else {
        PrintText(io.Out, options.Image, *hashes);
    }
    return kExitOk;
}

}  // namespace

// Only registers the command. Parsing fills the options and stores the work in run, which the
// caller invokes later with the streams, so run must outlive the parsing.
void AddHashCommand(CLI::App& app, Run& run) {
    CLI::App* command = app.add_subcommand(
        "hash", "Show the CRC32, MD5 and SHA-1 of an image file and of its game partition");
    // CLI11 keeps references to these fields, which must stay valid after this function returns;
    // the callback's copy of the pointer keeps them alive.
    auto options = std::make_shared<HashCommandOptions>();
    command
        ->add_option("IMAGE", options->Image,
                     "The image file, or a CCI, CSO or ZSO image (any file of a split set)")
        ->required();
    command->add_flag("--files", options->Files,
                      "Also the CRC32 and SHA-1 of every file in the image, in walk order");
    command->add_flag("--json", options->Json,
                      "Print one JSON object: file, size, crc32, md5, sha1, container (as info "
                      "prints it, or null), layout, partition_offset, partition (size, crc32, "
                      "md5, sha1), files");
    command->footer(
        "The whole file is read once; the partition's digests come from the same read. A "
        "compressed image is hashed as the image it decompresses to, which is what disc "
        "databases list (its stored bytes depend on the tool that wrote them). "
        "Exit status: 0 when hashed, 1 when the image could not be read (or, with --files, is "
        "not an xISO image or is damaged), 2 for bad usage.");
    // run is captured by reference because it is assigned to, options by value so that the stored
    // closure owns a share of them.
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return RunHash(*options, io); }; });
}

}  // namespace pelta::cli
