#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "operations/RepackImage.h"

namespace pelta::operations {

// One image of several to repack, and where it goes.
struct RepackItem {
    std::filesystem::path In;
    std::filesystem::path Out;
};

// How one image of the batch ended.
struct RepackItemEnd {
    enum class State { Repacked, Failed, Stopped };
    size_t Index = 0;
    State Ended = State::Failed;
    std::optional<RepackResult> Result;  // when repacked
    std::string Error;                   // when failed: why
    bool TailOk = true;                  // the input's tail identifier was found
    double Seconds = 0;
};

struct RepackBatchOptions {
    // What each image gets; its Out, Stop and Progress are the batch's own.
    RepackOptions Each;
    // Images repacked at once, each with its own session and a share of the compressing
    // threads; the bytes written are the same whatever the number.
    unsigned Jobs = 1;
    // Asked on the calling thread about ten times a second; true stops every image under way,
    // leaving nothing of them, and starts no other.
    std::function<bool()> Stop;
    // The calling thread's turn, about ten times a second while images run: bytes done and
    // known so far of all images together, and how many have ended.
    std::function<void(int64_t done, int64_t total, size_t ended)> Progress;
    // Each image's end, on the calling thread, in the order of the items.
    std::function<void(const RepackItemEnd&)> Ended;
};

struct RepackBatchEnd {
    size_t Repacked = 0;
    size_t Failed = 0;
    bool Stopped = false;
};

// Repacks every item, Jobs at a time: each image is loaded and checked, then repacked as
// RepackImage does; one that cannot be is reported with its reason and the others go on. Two
// items with one output are refused (the later ones) before anything runs.
RepackBatchEnd RepackImages(std::span<const RepackItem> items, const RepackBatchOptions& options);

}  // namespace pelta::operations
