// `ls`: every entry of an image in walk order, as the scan and the extraction meet them.
#include <memory>
#include <string>

#include <fmt/core.h>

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
    Lister(bool json, const image::ImagePath& below) : m_json(json), m_below(below) {}

    void Folder(const image::WalkStep& s) override { Visit(s); }
    void File(const image::WalkStep& s) override { Visit(s); }
    // Whether the path was met (the root always is).
    bool Found() const { return m_found || m_below.IsRoot(); }

    void Finish() {
        if (m_json) fmt::print("{}", m_count ? "\n]\n" : "[]\n");
    }

private:
    void Visit(const image::WalkStep& s) {
        using Relation = image::ImagePath::Relation;
        const Relation r = m_below.RelationOf(s.Path);
        if (r == Relation::Same) m_found = true;
        // A folder's entries are listed, a file itself.
        if (r == Relation::Below || (r == Relation::Same && !s.Entry().IsFolder())) {
            Print(s);
        }
    }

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
            fmt::print("{}{}", m_count ? ",\n" : "[\n", JsonText(line));
        } else {
            fmt::print("{:<6} {:>10} {}\n", entry.IsFolder() ? "folder" : "file", entry.FileSize,
                       path);
        }
        ++m_count;
    }

    bool m_json;
    const image::ImagePath& m_below;
    bool m_found = false;
    long m_count = 0;
};

int Ls(const LsOptions& options) {
    operations::Session session;
    operations::RunObserver quiet;
    const image::VolumeInfo volume = operations::OpenAndCheck(session, quiet, options.Image).Volume;
    if (!volume.SizeOk || !volume.HeaderOk) {
        fmt::print(stderr, "xisopelta-cli: {}: not an xISO image: {}\n",
                   base::PrintableUtf8(options.Image),
                   volume.SizeOk ? "header identifier not found" : "67528 bytes or less");
        return kExitFailure;
    }
    const image::ImagePath below(options.Path);
    Lister lister(options.Json, below);
    try {
        image::Walk(*session.ImageFile, lister);
    } catch (const DamagedImage& e) {
        lister.Finish();
        std::fflush(stdout);
        fmt::print(stderr, "xisopelta-cli: {}: {}\n", base::PrintableUtf8(options.Image),
                   base::PrintableMessage(e.what()));
        return kExitFailure;
    }
    if (!lister.Found()) {
        fmt::print(stderr, "xisopelta-cli: \"{}\" is not in {}\n", options.Path, options.Image);
        return kExitFailure;
    }
    lister.Finish();
    return kExitOk;
}

const Registrar kRegistrar([](CLI::App& app, Run& run) {
    CLI::App* command =
        app.add_subcommand("ls", "List every folder and file of an image in walk order");
    auto options = std::make_shared<LsOptions>();
    command->add_option("IMAGE", options->Image, "The xISO image")->required();
    command->add_option("PATH", options->Path, "List only below this folder of the image");
    command->add_flag("--json", options->Json,
                      "Print a JSON array of objects: path, size, attributes, folder");
    command->callback([&run, options] { run = [options] { return Ls(*options); }; });
});

}  // namespace
}  // namespace pelta::cli
