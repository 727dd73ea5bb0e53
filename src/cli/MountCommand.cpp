// `mount`: an image as a read-only file system until it is unmounted.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "base/SystemError.h"
#include "cli/Command.h"
#include "cli/FuseServer.h"
#include "operations/ImageFileSystem.h"
#include "operations/LoadImage.h"

namespace pelta::cli {
namespace {

// Serves one image as a file system on an existing folder. Parsing leaves RunMount in run; it
// checks the folder, then the image, builds the file system over the session's image file and
// gives it to ServeImage, whose result is the exit status. The session and the file system are
// locals of RunMount, so they live until ServeImage returns.
struct MountOptions {
    std::string Image;
    std::string Folder;
    bool Background = false;
};

int RunMount(const MountOptions& options, const Streams& io) {
    // Said in our words before libfuse would say it in its own.
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted as well.
    if (::stat(options.Folder.c_str(), &st) != 0)
        throw base::SystemError("mount on", options.Folder, errno);
    // The stat call succeeded and left no error code, so ENOTDIR is supplied by hand.
    if (!S_ISDIR(st.st_mode)) throw base::SystemError("mount on", options.Folder, ENOTDIR);

    operations::Session session;
    operations::RunObserver quiet;
    const image::VolumeInfo volume = operations::OpenAndCheck(session, quiet, options.Image).Volume;
    const std::string shown = base::PrintableUtf8(options.Image);
    if (!volume.SizeOk || !volume.HeaderOk) {
        // A good size here means that the header check was the one that failed.
        fmt::print(io.Err, "xisopelta-cli: {}: not an xISO image: {}\n", shown,
                   volume.SizeOk ? "header identifier not found" : "67528 bytes or less");
        return kExitFailure;
    }
    // Declared outside the try so that it lives on for ServeImage. Damage found while it is built
    // is reported here, before anything is mounted.
    std::unique_ptr<operations::ImageFileSystem> fs;
    try {
        fs = std::make_unique<operations::ImageFileSystem>(*session.ImageFile);
    } catch (const DamagedImage& e) {
        fmt::print(io.Err, "xisopelta-cli: {}: {}\n", shown, base::PrintableMessage(e.what()));
        return kExitFailure;
    }
    // Empties the output buffer before ServeImage takes over, since it may detach from the
    // terminal.
    io.Out.flush();
    return ServeImage(*fs,
                      {.Folder = options.Folder,
                       .ImageName = options.Image,
                       .Background = options.Background,
                       .Announce = io.ErrTerminal},
                      io.Err);
}

}  // namespace

void AddMountCommand(CLI::App& app, Run& run) {
    CLI::App* command = app.add_subcommand(
        "mount", "Show an image's tree as a read-only file system until it is unmounted");
    // The parser and the closure in run share these options, which are filled in only after this
    // function returns.
    auto options = std::make_shared<MountOptions>();
    command->add_option("IMAGE", options->Image, "The image (xISO, full disc, CCI, CSO or ZSO)")
        ->required();
    command->add_option("DIR", options->Folder, "The folder to mount it on")->required();
    command->add_flag("--background", options->Background,
                      "Detach once mounted; fusermount3 unmounts it");
    command->footer(
        "Runs in the foreground until DIR is unmounted (fusermount3 -u DIR) or Ctrl-C. A "
        "damaged table met while browsing fails that call (EIO) with one line on stderr. Exit "
        "status: 0 once unmounted, 1 when the image or the mount failed, 2 for bad usage, 128 + "
        "the signal's number after Ctrl-C (130), SIGTERM or SIGHUP.");
    command->callback(
        [&run, options] { run = [options](const Streams& io) { return RunMount(*options, io); }; });
}

}  // namespace pelta::cli
