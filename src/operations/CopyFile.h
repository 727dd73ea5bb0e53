#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/BlockSource.h"

namespace pelta::operations {

// Bytes moved per step: small enough that one step stays well under 50 ms on a slow disk, so
// the event loop runs often; large enough that the per-step cost vanishes.
inline constexpr int64_t kCopyPiece = int64_t{1} << 20;

// What the copy does between its steps, and whom it blames in its errors.
struct CopySteps {
    std::function<void()> Pump;             // let the event loop run
    std::function<bool()> Stop;             // true: return at once, leaving the file as it is
    std::function<void(int64_t)> Progress;  // bytes of this file copied so far
    std::string TargetPath;                 // the local file, for write errors (UTF-8)
    std::string EntryName;                  // the entry, for errors about the image (UTF-8)
};

enum class CopyEnd { Done, Stopped };

// Copies size bytes that start at pos in the image to the descriptor out, piece by piece, in
// the kernel where the image has a descriptor and the system allows it, else through buffer
// (grown to at most kCopyPiece and reused). Between pieces it pumps and tests Stop.
// Throws pelta::Error when the image holds fewer bytes than asked or out cannot be written.
CopyEnd CopyFromImage(image::BlockSource& image, int64_t pos, int64_t size, int out,
                      std::vector<std::byte>& buffer, const CopySteps& steps);

}  // namespace pelta::operations
