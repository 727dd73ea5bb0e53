// `ls`: every entry of an image in walk order, as the scan and the extraction meet them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"
#include "cli/Json.h"
#include "image/ImagePath.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/LoadImage.h"

namespace pelta::cli {
namespace {

struct LsOptions {
    std::string Image;
    std::string Path;  // list below this folder (or this file alone); empty: everything
    bool Json = false;
};

// Prints each entry as the walk reads it, so a damaged image still lists what precedes the damage.
class Lister : public image::WalkActions {
public:
    Lister(std::ostream& out, bool json) : m_out(out), m_json(json) {}

    void Folder(const image::WalkStep& s) override { Print(s); }
    void File(const image::WalkStep& s) override { Print(s); }

    void Finish() {
        if (m_json) fmt::print(m_out, "{}", m_count ? "\n]\n" : "[]\n");
    }

private:
    void Print(const image::WalkStep& s) {
        const image::DirEntry& entry = s.Entry();
        // JSON carries the exact names; the terminal gets them escaped.
        const std::string path =
            image::JoinNames(s.Path, m_json ? image::NameText::Utf8 : image::NameText::Printable);
        if (m_json) {
            const Json line = {{"path", path},
                               {"size", entry.FileSize},
                               {"attributes", entry.Attributes},
                               {"folder", entry.IsFolder()}};
            fmt::print(m_out, "{}{}", m_count ? ",\n" : "[\n", JsonText(line));
        } else {
            fmt::print(m_out, "{:<6} {:>10} {}\n", entry.IsFolder() ? "folder" : "file",
                       entry.FileSize, path);
        }
        ++m_count;
    }

    std::ostream& m_out;
    bool m_json;
    long m_count = 0;
};

int Ls(const LsOptions& options, const Streams& io) {
    operations::Session session;
    operations::RunObserver quiet;
    const image::VolumeInfo volume = operations::OpenAndCheck(session, quiet, options.Image).Volume;
    if (!volume.SizeOk || !volume.HeaderOk) {
        fmt::print(io.Err, "xisopelta-cli: {}: not an xISO image: {}\n",
                   base::PrintableUtf8(options.Image),
                   volume.SizeOk ? "header identifier not found" : "67528 bytes or less");
        return kExitFailure;
    }
    Lister lister(io.Out, options.Json);
    try {
        // Only the tables on the way to PATH are read, then those below it.
        const std::optional<std::vector<image::DirEntry>> below =
            image::ImagePath(options.Path).LookUp(*session.ImageFile);
        if (!below) {
            fmt::print(io.Err, "xisopelta-cli: \"{}\" is not in {}\n",
                       base::PrintableUtf8(options.Path), base::PrintableUtf8(options.Image));
            return kExitFailure;
        }
        // A folder's entries are listed, a file itself.
        if (!below->empty() && !below->back().IsFolder())
            lister.File({*below});
        else
            image::Walk(*session.ImageFile, lister, *below);
    } catch (const DamagedImage& e) {
        lister.Finish();
        io.Out.flush();
        fmt::print(io.Err, "xisopelta-cli: {}: {}\n", base::PrintableUtf8(options.Image),
                   base::PrintableMessage(e.what()));
        return kExitFailure;
    }
    lister.Finish();
    return kExitOk;
}

}  // namespace

void AddLsCommand(CLI::App& app, Run& run) {
    CLI::App* command =
        app.add_subcommand("ls", "List every folder and file of an image in walk order");
    auto options = std::make_shared<LsOptions>();
    command->add_option("IMAGE", options->Image, "The xISO image (or a CCI, CSO or ZSO image)")
        ->required();
    command->add_option("PATH", options->Path, "List only below this folder of the image");
    command->add_flag("--json", options->Json,
                      "Print a JSON array of objects: path, size, attributes, folder");
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return Ls(*options, io); }; });
}

}  // namespace pelta::cli
