// `verify`: each image's digests against a disc database's datafile, one line an image.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"
#include "cli/DigestProgress.h"
#include "cli/InterruptGuard.h"
#include "cli/Json.h"
#include "operations/DatFile.h"
#include "operations/HashImage.h"
#include "operations/Session.h"

namespace pelta::cli {
namespace {

// The option parser fills this. Dat and Images are both required there, so a run has at least one
// image.
struct VerifyOptions {
    std::string Dat;
    std::vector<std::string> Images;
    bool Json = false;
};

// "CRC32", "CRC32 and MD5", "CRC32, MD5 and SHA-1".
std::string Listed(const std::vector<operations::DigestKind>& kinds) {
    std::string text;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // The separator goes before each item but the first. With three kinds, i = 1 adds ", " and
        // i = 2, the last, adds " and ". An empty list gives an empty text.
        if (i > 0) text += i + 1 == kinds.size() ? " and " : ", ";
        text += operations::DigestName(kinds[i]);
    }
    return text;
}

// Disagreeing lists only the kinds that differ, so agreement is read from SHA-1's absence; an
// empty list gives true.
bool Sha1Agrees(const operations::DatMatch& match) {
    for (const operations::DigestKind kind : match.Disagreeing)
        if (kind == operations::DigestKind::Sha1) return false;
    return true;
}

constexpr const char* kTrimmedNote =
    "; the image is trimmed (its game partition starts at byte 0), so it cannot match a "
    "full-disc entry";

// Game is dereferenced unchecked for Matches and Disagrees, so a match with either verdict must
// carry one. With only MD5 in Disagreeing the text reads "... has this size and SHA-1, but its MD5
// disagrees". The trimmed flag matters only when no entry was found.
std::string Verdict(const operations::DatMatch& match, bool trimmed) {
    using operations::DatVerdict;
    switch (match.Verdict) {
        case DatVerdict::Matches:
            return "matches " + base::PrintableUtf8(match.Game->Name);
        case DatVerdict::Disagrees:
            return fmt::format("{} has this size{}, but its {} {}",
                               base::PrintableUtf8(match.Game->Name),
                               Sha1Agrees(match) ? " and SHA-1" : "", Listed(match.Disagreeing),
                               match.Disagreeing.size() == 1 ? "disagrees" : "disagree");
        case DatVerdict::NoEntry:
            break;
    }
    // The parentheses are needed: + binds tighter than ?:, so without them the whole sum would
    // become the condition.
    return std::string("no entry with this size and hash") + (trimmed ? kTrimmedNote : "");
}

// These words are for scripts reading the JSON. A fourth status, "error", is written by VerifyOne
// itself when hashing throws.
const char* StatusOf(operations::DatVerdict verdict) {
    switch (verdict) {
        case operations::DatVerdict::Matches:
            return "matches";
        case operations::DatVerdict::Disagrees:
            return "disagrees";
        case operations::DatVerdict::NoEntry:
            break;
    }
    return "no_entry";
}

Json VerdictJson(const std::string& image, const operations::ImageHashes& h,
                 const operations::DatMatch& match) {
    Json disagreeing = Json::array();
    for (const operations::DigestKind kind : match.Disagreeing) {
        // Whatever is neither CRC32 nor MD5 is written as "sha1", so a new digest kind needs its
        // own branch here.
        disagreeing.push_back(kind == operations::DigestKind::Crc32 ? "crc32"
                              : kind == operations::DigestKind::Md5 ? "md5"
                                                                    : "sha1");
    }
    // Game and Rom may be null, and then become JSON null, so the keys are present in every
    // verdict.
    return {{"image", image},
            {"status", StatusOf(match.Verdict)},
            {"game", match.Game ? Json(match.Game->Name) : Json()},
            {"rom", match.Rom ? Json(match.Rom->Name) : Json()},
            {"disagreeing", std::move(disagreeing)},
            {"trimmed", h.Trimmed()},
            {"size", h.FileSize},
            {"crc32", operations::Crc32Hex(h.File.Crc32)},
            {"md5", operations::Hex(h.File.Md5)},
            {"sha1", operations::Hex(h.File.Sha1)}};
}

// One image: its line, and whether it matched; std::nullopt when interrupted.
std::optional<bool> VerifyOne(const operations::DatFile& dat, const std::string& image, bool json,
                              const Streams& io) {
    // Each image gets its own session and progress. The session is declared first because ui is
    // built on it and must be destroyed before it.
    operations::Session session;
    const std::string name = std::filesystem::path(image).filename().string();
    DigestProgress ui(session, io.Err, io.ErrTerminal, base::PrintableUtf8(name));
    operations::HashOptions hash;
    ui.Attach(hash);
    std::optional<operations::ImageHashes> hashes;
    try {
        hashes = operations::HashImage(image, hash);
    } catch (const Error& e) {
        // The progress line is removed on both paths before anything is printed, or the result
        // would land on the same terminal line.
        ui.ClearLine();
        if (json) {
            fmt::print(io.Out, "{}\n",
                       JsonText({{"image", image}, {"status", "error"}, {"error", e.what()}}));
        } else {
            fmt::print(io.Out, "{}: error: {}\n", base::PrintableUtf8(image),
                       base::PrintableMessage(e.what()));
        }
        // False rather than nullopt: an image that cannot be hashed counts as not matching, and
        // RunVerify goes on to the next.
        return false;
    }
    ui.ClearLine();
    if (!hashes) return std::nullopt;
    // The lookup gets the bare file name, while the output shows the image path as it was given.
    const operations::DatMatch match = dat.Match(name, hashes->FileSize, hashes->File);
    if (json) {
        fmt::print(io.Out, "{}\n", JsonText(VerdictJson(image, *hashes, match)));
    } else {
        fmt::print(io.Out, "{}: {}\n", base::PrintableUtf8(image),
                   Verdict(match, hashes->Trimmed()));
    }
    // Flushed so that a reader sees this verdict before the next image's hashing begins.
    io.Out.flush();
    return match.Verdict == operations::DatVerdict::Matches;
}

// The datafile is loaded before any image is hashed, so an error thrown there ends the command
// without a verdict. The guard comes after it and lives until the return, covering every image.
int RunVerify(const VerifyOptions& options, const Streams& io) {
    const operations::DatFile dat = operations::DatFile::Load(options.Dat);
    const InterruptGuard interrupt;
    bool all = true;
    for (const std::string& image : options.Images) {
        const std::optional<bool> matched = VerifyOne(dat, image, options.Json, io);
        // An empty result ends the loop: later images are not tried, but verdicts already printed
        // stand.
        if (!matched) {
            fmt::print(io.Err, "xisopelta-cli: verify interrupted\n");
            return InterruptGuard::ExitCode();
        }
        // VerifyOne has already run by now, so the && skips no image; one false keeps the total
        // false.
        all = all && *matched;
    }
    return all ? kExitOk : kExitFailure;
}

}  // namespace

void AddVerifyCommand(CLI::App& app, Run& run) {
    CLI::App* command = app.add_subcommand(
        "verify", "Check images against a disc database's datafile (Logiqx XML)");
    auto options = std::make_shared<VerifyOptions>();
    command->add_option("--dat", options->Dat, "The datafile")->required();
    command->add_flag("--json", options->Json,
                      "Print one JSON object an image: image, status, game, rom, disagreeing, "
                      "trimmed, size, crc32, md5, sha1, error");
    command->add_option("IMAGE", options->Images, "The image files")->required();
    command->footer(
        "An image matches an entry of its size and SHA-1 whose CRC32 and MD5 agree too. "
        "Exit status: 0 when every image matches, 1 otherwise (or when the datafile cannot be "
        "read), 2 for bad usage.");
    // Parsing only stores the work in run, which must outlive the parse because it is captured by
    // reference. The options are captured by shared pointer, since the parser writes into them
    // after this function has returned.
    command->callback([&run, options] {
        run = [options](const Streams& io) { return RunVerify(*options, io); };
    });
}

}  // namespace pelta::cli
