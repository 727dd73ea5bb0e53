#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "image/Walk.h"
#include "operations/CopyFile.h"
#include "transfer/ConsoleObserver.h"

namespace pelta::operations {

// Local unpacks into a folder; Pelta also sends each file to the console and removes it again.
enum class Mode { None, Local, Pelta };

// The choices of one extraction, handed to it as it starts.
struct RunOptions {
    operations::Mode Mode = Mode::Local;
    // The new title of every DEFAULT.XBE (UTF-8; the XBE holds it as UTF-16), or none to keep
    // them.
    std::optional<std::string> Title;
    // The folder a Local run unpacks into.
    std::filesystem::path Destination;
    // Destination is the program's own folder (the window's temp folder): made, when missing,
    // with the folders above it, for this user alone (0700). Otherwise it is made as mkdir -p
    // makes it (with the umask), being the user's own choice. The image's folders below it get
    // the umask either way: they are the game's tree.
    bool PrivateDestination = false;
    // Where a Pelta run makes the private folder its local copies pass through, removed when the
    // run ends however it ends; empty: beside Destination, so a Local tree is never touched.
    std::filesystem::path StagingParent;
    // Used in Pelta mode only.
    transfer::ConsoleSettings Console;
    // Which entries are unpacked (none: all), asked of each entry the walk meets. A folder it
    // refuses is not created, and nothing below it is unpacked.
    std::function<bool(const image::WalkStep&)> Filter;
    // The filter refuses whole folders only (the update folder), so every file of a table whose
    // folder it takes is unpacked and the table's files may be read ahead together.
    bool FilterTakesFoldersWhole = false;
    // How the run may wait for the disk. A Local run's files are written on worker threads
    // behind the system's read-ahead, the reports still coming in walk order on the calling
    // thread; at the NeverWait pace (a window's) the workers move smaller pieces, so that a stop
    // is settled soon even on a slow disk. A Pelta run copies each file on the calling thread
    // at this pace.
    CopyPace Pace = CopyPace::NeverWait;
};

}  // namespace pelta::operations
