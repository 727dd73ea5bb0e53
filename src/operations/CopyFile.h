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

enum class CopyEnd { Done, Stopped };

// How a copy may wait for the disk. The window's event loop must never wait: pieces are sized
// by time, and what is not in memory is fetched ahead and waited for with the loop running. A
// caller without a loop (the command line) just reads, in large pieces, behind the system's own
// read-ahead: asking what is in memory and fetching ahead would only cost it time.
enum class CopyPace { NeverWait, Stream };

// The piece a streaming copy moves in one step: large enough that the per-call cost vanishes,
// small enough that a stop is seen within a second even from a disk of 20 MB/s.
inline constexpr int64_t kStreamPiece = int64_t{8} << 20;
// The streaming piece of workers whose stop a window waits for with its loop running: several
// workers' pieces, and the next ones asked for ahead, come in well within a second even from a
// disk of 20 MB/s.
inline constexpr int64_t kWindowStreamPiece = kCopyPiece;
// The buffer's piece for a file whose place in the image is off the page grid of its place in the
// output (other tools put files on any 2 KiB sector): the kernel's copy then writes every page
// of the output in two halves and took 1.3-1.6x the time of an aligned copy, while a read and a
// write through a buffer this small, which stays in the processor's cache, took no longer than
// the aligned copy. Larger buffers were slower (1 MiB up to 2x, 8 MiB up to 5x on a virtual
// machine).
inline constexpr int64_t kOffGridPiece = int64_t{256} << 10;

// Copies files out of one image, learning as it goes and keeping what it learnt for the next
// file: which way of copying the system allows between the image and the output folder (tried
// once, not again for every file), and at the NeverWait pace the piece size that keeps a step
// within kCopyStepTarget on this disk, and whether the image comes from a disk, which is then
// fetched ahead of the copy and waited for with the event loop running, so that no copy call
// waits for the disk. It holds all it needs and shares nothing, so one copier can serve one
// thread.
class ImageCopier {
public:
    // streamPiece: the largest piece of the Stream pace (kStreamPiece unless a stop must be
    // seen sooner).
    explicit ImageCopier(image::BlockSource& image, CopyPace pace = CopyPace::NeverWait,
                         int64_t streamPiece = kStreamPiece)
        : m_image(image), m_pace(pace), m_streamPiece(streamPiece) {}
    ImageCopier(const ImageCopier&) = delete;
    ImageCopier& operator=(const ImageCopier&) = delete;

    // Copies the size bytes at pos in the image to the descriptor out, piece by piece, in the
    // kernel where the image has a descriptor, the file lies on the page grid and the system
    // allows it, else through a buffer of at most kCopyPiece kept for the next file. Between
    // pieces, and (at the NeverWait pace) while waiting for the disk to bring a piece into memory,
    // it pumps and tests Stop. Throws pelta::DamagedImage when the image holds fewer bytes than
    // asked, pelta::Error when out cannot be written.
    CopyEnd Copy(int64_t pos, int64_t size, int out, const CopySteps& steps);

    // The buffer's memory, and giving it back (what was learnt stays).
    size_t BufferBytes() const { return m_buffer.capacity(); }
    void ReleaseBuffer() { m_buffer = {}; }
    // Whether the image was found to come from a disk.
    bool FromDisk() const { return m_fromDisk; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Way { KernelCopy, SendFile, Buffer };

    void AdaptPiece(int64_t moved, Clock::duration took);
    void TurnToDisk(int64_t pos);
    void LearnAhead(int64_t moved, Clock::duration took);
    void FetchAhead(int64_t from);

    // A piece moved: its bytes, 0 when the way was given up (the next way then takes the same
    // piece), or stopped between the read and the write of a buffered piece.
    struct Moved {
        int64_t Bytes = 0;
        bool Stopped = false;
    };
    // Moves want bytes from offset from in the image to out, the current way. took gathers the
    // time spent outside the pumps since start.
    Moved MovePiece(int64_t from, int64_t want, int64_t done, int64_t size, int out,
                    const CopySteps& steps, Clock::time_point& start, Clock::duration& took);
    CopyEnd Stream(int64_t pos, int64_t size, int out, const CopySteps& steps);

    image::BlockSource& m_image;
    CopyPace m_pace;
    int64_t m_streamPiece;
    Way m_way = Way::KernelCopy;
    // The file being copied lies off the output's page grid: it goes through a buffer of
    // kOffGridPiece.
    bool m_offGrid = false;
    int64_t m_piece = int64_t{256} << 10;
    int m_quickPieces = 0;  // full pieces in a row that took under a quarter of the target
    // A range of the image found wholly in memory: copied without asking again.
    int64_t m_inMemoryFrom = 0, m_inMemoryTo = 0;
    // Set once the image is found to come from a disk (a piece to copy not in memory, or a
    // piece slow): then each piece is asked for ahead and waited for.
    bool m_fromDisk = false;
    // What the system was last asked to fetch ahead, and how far ahead to ask: what the disk
    // delivers in a short while, learnt from the bytes copied from it and the time they took.
    int64_t m_aheadFrom = 0, m_aheadTo = 0, m_ahead = 0;
    double m_diskBytes = 0, m_diskSeconds = 0;
    // Set once the image was asked to be read as fetched ahead.
    bool m_readAheadOff = false;
    // Set once a streaming copy has asked for the system's read-ahead.
    bool m_readPatternSet = false;
    std::vector<std::byte> m_buffer;
};

}  // namespace pelta::operations
