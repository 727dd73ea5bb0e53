#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "operations/CopyFile.h"
#include "operations/RunObserver.h"
#include "operations/Session.h"
#include "operations/WriteTree.h"
#include "pack/ImageWriter.h"

namespace pelta::operations {

struct RepackOptions {
    std::filesystem::path Out;
    bool Overwrite = false;
    // A new title for every DEFAULT.XBE (UTF-8, as WriteXbeTitle takes it).
    std::optional<std::string> Title;
    // The image compressed as it is made (CCI or CSO), or none for an xISO.
    std::optional<pack::ContainerOptions> Container;
    // Leave the dashboard update at the image's root out.
    bool SkipUpdate = false;
    // True once the write is to stop (tested between pieces); it then leaves no output.
    std::function<bool()> Stop;
    // (done, total): bytes of file data written for an xISO, of the image compressed for a
    // container.
    std::function<void(int64_t done, int64_t total)> Progress;
    // The window's copy never lets its loop wait for the disk; a caller without a loop streams.
    CopyPace Pace = CopyPace::NeverWait;
};

using RepackResult = WrittenImage;

// The tree of the open image, as the walk reads it; each file refers to its bytes in the image
// (SourceOffset). Throws pelta::DamagedImage for tables that cannot be walked, and pelta::Error
// for a file whose bytes lie past the image's end.
pack::TreeNode ReadImageTree(image::BlockSource& source);

// Writes the open image's tree as a new image at options.Out, balanced and without the unused
// space, streaming each file's bytes from the image (into the compressor, for a container).
// options.Stop stops it between pieces and leaves no output. Every refusal comes before the
// output exists.
RepackResult RepackImage(Session& session, RunObserver& observer, const RepackOptions& options);

}  // namespace pelta::operations
