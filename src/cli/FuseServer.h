#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "operations/ImageFileSystem.h"

namespace pelta::cli {

struct ServeOptions {
    std::filesystem::path Folder;  // the mount point, an existing folder
    std::string ImageName;         // the image as the user named it, for messages
    bool Background = false;       // detach once mounted
    bool Announce = false;         // say where the image is served and how it ends (a terminal)
};

// Mounts fs read-only on options.Folder through libfuse and serves it on this thread until it is
// unmounted (fusermount3 -u, umount) or SIGINT, SIGTERM or SIGHUP comes, and unmounts it then.
// Returns the exit code: 0 once unmounted, 128 + the signal's number after a signal, 1 when the
// mount failed (libfuse's reason on err). A call that fails while it is served (a damaged table,
// a read error) is answered EIO and told on err in one line.
int ServeImage(operations::ImageFileSystem& fs, const ServeOptions& options, std::ostream& err);

}  // namespace pelta::cli
