#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "image/BlockSource.h"
#include "image/DirEntry.h"
#include "image/UniqueFd.h"
#include "operations/ConsoleLimits.h"
#include "operations/Frontend.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::operations {

// A progress bar as the window's bars behave: the position always lies within 0..maximum.
struct BarModel {
    int32_t Position = 0;
    int32_t Maximum = 100;
};

// The program's state across commands: one per window (or CLI run, or test).
struct Session {
    // Walk state: EntryStack, TableSectors, Depth, TableStart.
    image::WalkState Walk;
    // The open image, or null.
    std::unique_ptr<image::BlockSource> ImageFile;
    std::filesystem::path ImagePath;
    int64_t TotalSize = 0;
    // What the console could not hold of the scanned image; a Pelta run refuses it.
    ConsoleCheck ConsoleLimits;

    // The folder that holds the program (settings.txt and temp/ lie there).
    std::filesystem::path ProgramFolder;
    std::filesystem::path WorkFolder;
    bool AbortRequested = false;
    double ExtractStart = 0.0;
    bool ExtractRunning = false;
    // Set by a front end that is closing: the running extraction stops at its next test and
    // ends without the abort box.
    bool CloseRequested = false;
    // Where an extraction unpacks; empty means TempFolder(). The command line sets its own.
    std::filesystem::path ExtractRoot;

    image::UniqueFd OutputFile;
    std::vector<std::byte> CopyBuffer;

    int64_t UploadedBytes = 0;
    double UploadStart = 0.0;
    double AverageSpeed = 0.0;

    BarModel Bars[3];

    // The console steps of Pelta mode; null where the front end offers none.
    transfer::ConsoleSteps* Console = nullptr;

    std::filesystem::path TempFolder() const { return ProgramFolder / "temp"; }
    std::filesystem::path ExtractRootFolder() const {
        return ExtractRoot.empty() ? TempFolder() : ExtractRoot;
    }
};

// Sets a bar's maximum and/or position the way the window's bars take it (clamped) and
// tells the front end.
inline BarModel& BarOf(Session& session, Bar bar) {
    return session.Bars[static_cast<int>(bar)];
}

inline void SetBarMaximum(Session& session, Frontend& ui, Bar bar, int32_t maximum) {
    BarModel& model = BarOf(session, bar);
    model.Maximum = std::max<int32_t>(maximum, 0);
    model.Position = std::clamp(model.Position, 0, model.Maximum);
    ui.SetBar(bar, model.Position, model.Maximum);
}

inline void SetBarPosition(Session& session, Frontend& ui, Bar bar, int32_t position) {
    BarModel& model = BarOf(session, bar);
    model.Position = std::clamp(position, 0, model.Maximum);
    ui.SetBar(bar, model.Position, model.Maximum);
}

}  // namespace pelta::operations
