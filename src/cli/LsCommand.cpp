// `ls`: every entry of an image in walk order, as the scan and the extraction meet them.
#include <memory>
#include <string>

#include <fmt/ostream.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "cli/Command.h"
#include "cli/ImagePaths.h"
#include "cli/Json.h"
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
    Lister(std::ostream& out, bool json, const ImagePath& below)
        : m_out(out), m_json(json), m_below(below) {}

    void Folder(image::WalkState& s) override { Visit(s); }
    void File(image::WalkState& s) override { Visit(s); }
    // Whether the path was met (the root always is).
    bool Found() const { return m_found || m_below.IsRoot(); }

    void Finish() {
        if (m_json) fmt::print(m_out, "{}", m_count ? "\n]\n" : "[]\n");
    }

private:
    void Visit(const image::WalkState& s) {
        const ImagePath::Relation r = m_below.RelationOf(s);
        if (r == ImagePath::Relation::Same) m_found = true;
        // A folder's entries are listed, a file itself.
        if (r == ImagePath::Relation::Below ||
            (r == ImagePath::Relation::Same && !s.EntryStack[s.Depth].IsFolder())) {
            Print(s);
        }
    }

    void Print(const image::WalkState& s) {
        const image::DirEntry& entry = s.EntryStack[s.Depth];
        // JSON carries the exact names; the terminal gets them escaped.
        std::string path;
        for (int d = 0; d <= s.Depth; ++d) {
            if (d) path += '/';
            const std::string_view name = s.EntryStack[d].RawName();
            path += m_json ? base::Cp1252ToUtf8(name) : base::PrintableCp1252(name);
        }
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
    const ImagePath& m_below;
    bool m_found = false;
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
    image::WalkState state;
    state.TableSectors[0] = volume.RootSector;
    const ImagePath below(options.Path);
    Lister lister(io.Out, options.Json, below);
    try {
        image::Walk(*session.ImageFile, state, volume.RootSize, lister);
    } catch (const DamagedImage& e) {
        lister.Finish();
        io.Out.flush();
        fmt::print(io.Err, "xisopelta-cli: {}: {}\n", base::PrintableUtf8(options.Image),
                   base::PrintableMessage(e.what()));
        return kExitFailure;
    }
    if (!lister.Found()) {
        fmt::print(io.Err, "xisopelta-cli: \"{}\" is not in {}\n", options.Path, options.Image);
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
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->add_option("PATH", options->Path, "List only below this folder of the image");
    command->add_flag("--json", options->Json,
                      "Print a JSON array of objects: path, size, attributes, folder");
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return Ls(*options, io); }; });
}

}  // namespace pelta::cli
