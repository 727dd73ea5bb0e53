#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "image/BlockSource.h"
#include "operations/ConsoleLimits.h"

namespace pelta::operations {

class ExtractRun;

// What lives across commands: one per window (or command-line run, or test).
struct Session {
    // The open image, or null, and where it lies.
    std::unique_ptr<image::BlockSource> ImageFile;
    std::filesystem::path ImagePath;
    // The bytes of every file, as the last scan counted them.
    int64_t TotalSize = 0;
    // What the console could not hold of the scanned image; a Pelta run refuses it.
    ConsoleCheck ConsoleLimits;

    // The folder that holds the program (settings.txt and temp/ lie there when it is writable).
    std::filesystem::path ProgramFolder;
    // The temp folder when it does not lie in ProgramFolder (an installed program keeps it in
    // the user's data folder); empty means ProgramFolder / "temp".
    std::filesystem::path TempPath;

    // The extraction under way, or null.
    ExtractRun* Running = nullptr;

    bool ExtractRunning() const { return Running != nullptr; }
    std::filesystem::path TempFolder() const {
        return TempPath.empty() ? ProgramFolder / "temp" : TempPath;
    }
};

}  // namespace pelta::operations
