#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "operations/CopyFile.h"
#include "operations/RunObserver.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"

namespace pelta::operations {

struct RepackOptions {
    std::filesystem::path Out;
    bool Overwrite = false;
    // A new title for every DEFAULT.XBE (UTF-8, as WriteXbeTitle takes it).
    std::optional<std::string> Title;
    // True once the write is to stop (tested between pieces); it then leaves no output.
    std::function<bool()> Stop;
    // Bytes of file data written so far, of total.
    std::function<void(int64_t done, int64_t total)> Progress;
    // The window's copy never lets its loop wait for the disk; a caller without a loop streams.
    CopyPace Pace = CopyPace::NeverWait;
};

struct RepackResult {
    pack::WriteEnd End = pack::WriteEnd::Stopped;
    pack::TreeFigures Figures;
};

// The tree of the open image, as the walk reads it; each file refers to its bytes in the image
// (SourceOffset). Throws pelta::DamagedImage for tables that cannot be walked, and pelta::Error
// for a file whose bytes lie past the image's end.
pack::TreeNode ReadImageTree(image::BlockSource& source);

// Writes the open image's tree as a new image at options.Out, balanced and without the unused
// space, streaming each file's bytes from the image. options.Stop stops it between pieces and
// leaves no output. Every refusal comes before the output exists.
RepackResult RepackImage(Session& session, RunObserver& observer, const RepackOptions& options);

}  // namespace pelta::operations
