#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "transfer/ConsoleObserver.h"

namespace pelta::operations {

// Local unpacks into a folder; Pelta also sends each file to the console and removes it again.
enum class Mode { None, Local, Pelta };

// The choices of one extraction, handed to it as it starts.
struct RunOptions {
    operations::Mode Mode = Mode::Local;
    // The new title of every DEFAULT.XBE (UTF-8), or none to keep them.
    std::optional<std::string> Title;
    // The folder the image is unpacked into (in Pelta mode, where files wait for their send).
    std::filesystem::path Destination;
    // Used in Pelta mode only.
    transfer::ConsoleSettings Console;
};

}  // namespace pelta::operations
