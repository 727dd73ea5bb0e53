#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/BlockSource.h"

namespace pelta::operations {

// The largest piece moved in one step: the per-step cost (two pumps, one system call) vanishes
// beside it, and a fast disk moves it in well under a millisecond.
inline constexpr int64_t kCopyPiece = int64_t{1} << 20;
// The smallest piece a slow disk shrinks the steps to.
inline constexpr int64_t kMinCopyPiece = int64_t{16} << 10;
// What one step should take at most, so the event loop runs far more often than every 50 ms
// even when the disk is busy.
inline constexpr std::chrono::milliseconds kCopyStepTarget{10};

// What the copy does between its steps, and whom it blames in its errors.
struct CopySteps {
    std::function<void()> Pump;             // let the event loop run
    std::function<bool()> Stop;             // true: return at once, leaving the file as it is
    std::function<void(int64_t)> Progress;  // bytes of this file copied so far
    std::string TargetPath;                 // the local file, for write errors (UTF-8)
    std::string EntryName;                  // the entry, for errors about the image (UTF-8)
};

// What the copies of one run learn and keep: which way of copying the system allows between
// the image and the output folder (tried once, not again for every file), and the piece size
// that keeps a step within kCopyStepTarget on this disk.
struct CopyState {
    enum class Way { KernelCopy, SendFile, Buffer };
    Way Method = Way::KernelCopy;
    int64_t Piece = int64_t{256} << 10;
    int QuickPieces = 0;  // full pieces in a row that took under a quarter of the target
    // A range of the image found wholly in memory: copied without asking again.
    int64_t InMemoryFrom = 0, InMemoryTo = 0;
    // Set once the image is found to come from a disk (a piece to copy not in memory, or a
    // piece slow): then each piece is asked for ahead and waited for with the event loop
    // running, so that no copy call waits for the disk.
    bool FromDisk = false;
    // What the system was last asked to fetch ahead, and how far ahead to ask: what the disk
    // delivers in a short while, learnt from the bytes copied from it and the time they took.
    int64_t AheadFrom = 0, AheadTo = 0, Ahead = 0;
    double DiskBytes = 0, DiskSeconds = 0;
    // Set once the image is found to come from a disk: the system's read-ahead is then turned
    // off for it, since one read would otherwise queue megabytes it did not ask for, and every
    // later read (the folder tables', the next file's) would wait behind them.
    bool ReadAheadOff = false;
};

enum class CopyEnd { Done, Stopped };

// Copies size bytes that start at pos in the image to the descriptor out, piece by piece, in
// the kernel where the image has a descriptor and the system allows it, else through buffer
// (grown to at most kCopyPiece and reused). Between pieces, and while waiting for the disk to
// bring a piece into memory, it pumps and tests Stop; each piece is sized by how long the last
// one took. Throws pelta::Error when the image holds fewer bytes than asked or out cannot be
// written.
CopyEnd CopyFromImage(image::BlockSource& image, int64_t pos, int64_t size, int out,
                      std::vector<std::byte>& buffer, const CopySteps& steps, CopyState& state);
// The same for a single file, learning from scratch.
CopyEnd CopyFromImage(image::BlockSource& image, int64_t pos, int64_t size, int out,
                      std::vector<std::byte>& buffer, const CopySteps& steps);

}  // namespace pelta::operations
