#include "operations/CopyFile.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "image/Extent.h"

namespace pelta::operations {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVerb = "Cannot extract";

[[noreturn]] void ThrowWrite(const CopySteps& steps, int err) {
    throw Error(fmt::format("Cannot write {}: {}", steps.TargetPath, std::strerror(err)));
}

void WriteAll(int out, std::span<const std::byte> data, const CopySteps& steps) {
    if (const int err = base::WriteAll(out, data.data(), data.size())) ThrowWrite(steps, err);
}

// Errors after which the in-kernel copy is given up (for the rest of the run) and sendfile,
// or in the end the buffer, takes over: EXDEV for another file system, the rest for systems or
// descriptors that do not take it.
bool KernelCopyUnsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == ETXTBSY || err == EPERM;
}

bool SendFileUnsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// The next piece size from how long the last piece of `moved` bytes took: cut to what would
// have taken the target after a slow piece, grown by half only after a run of quick full
// pieces, so that a disk that stalls now and then keeps the pieces small.
void AdaptPiece(CopyState& state, int64_t moved, Clock::duration took) {
    constexpr int kQuickPiecesToGrow = 8;
    const auto target = std::chrono::duration_cast<Clock::duration>(kCopyStepTarget);
    if (took > target) {
        const auto scaled =
            static_cast<int64_t>(static_cast<double>(moved) * (static_cast<double>(target.count()) /
                                                               static_cast<double>(took.count())));
        state.Piece = std::max(kMinCopyPiece, std::min(state.Piece / 2, scaled & ~int64_t{4095}));
        state.QuickPieces = 0;
    } else if (took < target / 4 && moved >= state.Piece) {
        if (++state.QuickPieces >= kQuickPiecesToGrow) {
            state.Piece = std::min(kCopyPiece, state.Piece + state.Piece / 2);
            state.QuickPieces = 0;
        }
    }
}

// How much of the image is asked about at once while it seems to be in memory: the question
// costs a few system calls and a few microseconds for each MiB.
constexpr int64_t kInMemoryWindow = int64_t{64} << 20;

// The image comes from a disk: from now on each piece is fetched ahead and waited for with the
// event loop running, and the system's own read-ahead is off (see CopyState::ReadAheadOff).
// A source that cannot tell what it holds in memory only gets the read-ahead turned off.
void TurnToDisk(CopyState& state, image::BlockSource& image, int64_t pos) {
    if (image.Fd() < 0) return;
    if (image.InMemory(pos, 1).has_value()) state.FromDisk = true;
    if (!state.ReadAheadOff) {
        image.SetReadPattern(image::BlockSource::ReadPattern::FetchedAhead);
        state.ReadAheadOff = true;
    }
}

// How far ahead of the copy the disk is kept busy, in the disk's own time: far enough for the
// disk to stream, short enough that whatever must wait for it (a folder table, a new file's
// place on the output disk) queues behind little. Windows beyond 4 MiB streamed no faster even
// from a disk of 2 GB/s, and slower from some.
constexpr std::chrono::milliseconds kAheadTime{20};
constexpr int64_t kMaxAhead = int64_t{4} << 20;

// Learns from a piece of `moved` bytes that took `took`, waiting included, how much the disk
// delivers in kAheadTime: bytes over time of the recent pieces, not an average of each piece's
// rate, since a piece fetched ahead copies at the speed of memory and only the waits tell how
// fast the disk is. Older pieces count half once a second has been seen.
void LearnAhead(CopyState& state, int64_t moved, Clock::duration took) {
    if (state.DiskSeconds > 1.0) {
        state.DiskBytes /= 2;
        state.DiskSeconds /= 2;
    }
    state.DiskBytes += static_cast<double>(moved);
    state.DiskSeconds += std::chrono::duration<double>(took).count();
    if (state.DiskSeconds <= 0) return;
    const double wanted =
        state.DiskBytes / state.DiskSeconds * std::chrono::duration<double>(kAheadTime).count();
    state.Ahead = std::clamp(static_cast<int64_t>(wanted), 2 * state.Piece, kMaxAhead);
}

// Keeps the disk busy ahead of the copy, whether the image goes on with this file or the next,
// so that the next pieces are in memory when they are wanted.
void FetchAhead(CopyState& state, image::BlockSource& image, int64_t from) {
    if (from < state.AheadFrom || from > state.AheadTo) state.AheadFrom = state.AheadTo = from;
    const int64_t ahead = std::max(state.Ahead, 2 * state.Piece);
    // Ask again once half of what was asked for is used, in one call for the rest.
    if (state.AheadTo - from > ahead / 2) return;
    const int64_t to = std::min(image.Size(), from + ahead);
    if (to <= state.AheadTo) return;
    image.FetchAhead(state.AheadTo, to - state.AheadTo);
    state.AheadFrom = from;
    state.AheadTo = to;
}

// Waits until the range is in memory, the event loop running and Stop tested meanwhile, so the
// copy that follows does not wait for the disk. Adds the time outside the pumps to took (what
// the disk took, which sizes the next piece). What the system drops before it is read is asked
// for again. Gives up waiting only after kLongestWait without the range (the copy then simply
// reads): long enough for an optical drive to spin up, during which the loop keeps running.
// False when stopped.
bool WaitInMemory(image::BlockSource& image, int64_t pos, int64_t size, const CopySteps& steps,
                  Clock::duration& took) {
    // A fast disk brings a piece in well under a millisecond: look again soon, then less often.
    constexpr std::chrono::microseconds kFirstRetry{50}, kLastRetry{1000};
    constexpr std::chrono::seconds kLongestWait{30};
    std::chrono::microseconds retry = kFirstRetry;
    Clock::duration waited{};
    Clock::time_point start = Clock::now();
    while (image.InMemory(pos, size).value_or(true) == false && waited < kLongestWait) {
        std::this_thread::sleep_for(retry);
        retry = std::min(retry * 2, kLastRetry);
        if (retry == kLastRetry) image.FetchAhead(pos, size);  // in case it was dropped
        const Clock::duration slept = Clock::now() - start;
        took += slept;
        waited += slept;
        steps.Pump();
        if (steps.Stop()) return false;
        start = Clock::now();
    }
    took += Clock::now() - start;
    return true;
}

}  // namespace

CopyEnd CopyFromImage(image::BlockSource& image, int64_t pos, int64_t size, int out,
                      std::vector<std::byte>& buffer, const CopySteps& steps) {
    CopyState state;
    return CopyFromImage(image, pos, size, out, buffer, steps, state);
}

CopyEnd CopyFromImage(image::BlockSource& image, int64_t pos, int64_t size, int out,
                      std::vector<std::byte>& buffer, const CopySteps& steps, CopyState& state) {
    if (steps.Stop()) return CopyEnd::Stopped;
    steps.Pump();
    if (steps.Stop()) return CopyEnd::Stopped;

    image::CheckExtent(image, pos, size, kVerb, steps.EntryName);
    const int64_t imageSize = image.Size();

    using Way = CopyState::Way;
    if (image.Fd() < 0) state.Method = Way::Buffer;
    state.Piece = std::clamp(state.Piece, kMinCopyPiece, kCopyPiece);
    int64_t done = 0;
    while (done < size) {
        const int64_t want = std::min(state.Piece, size - done);
        const int64_t from = pos + done;
        if (!state.FromDisk && image.Fd() >= 0 &&
            !(from >= state.InMemoryFrom && from + want <= state.InMemoryTo)) {
            // Any read from the disk would hold the event loop until the data came: look
            // whether the image is in memory, a window at a time.
            const int64_t to = std::min(imageSize, from + kInMemoryWindow);
            if (image.InMemory(from, to - from).value_or(true)) {
                state.InMemoryFrom = from;
                state.InMemoryTo = to;
            } else {
                TurnToDisk(state, image, from);
            }
        }
        steps.Pump();
        Clock::time_point start = Clock::now();
        Clock::duration took{};
        if (state.FromDisk) {
            FetchAhead(state, image, from);
            if (!WaitInMemory(image, from, want, steps, took)) return CopyEnd::Stopped;
            start = Clock::now();
        }
        int64_t moved = 0;
        if (state.Method == Way::KernelCopy || state.Method == Way::SendFile) {
            // Both leave the output descriptor's offset right behind what they copied, so the
            // next way simply carries on from there.
            ssize_t n = 0;
            if (state.Method == Way::KernelCopy) {
                loff_t in = image.FdOffset() + pos + done;
                n = ::copy_file_range(image.Fd(), &in, out, nullptr, static_cast<size_t>(want), 0);
                if (n < 0 && KernelCopyUnsupported(errno)) {
                    state.Method = Way::SendFile;
                    continue;
                }
            } else {
                off_t in = image.FdOffset() + pos + done;
                n = ::sendfile(out, image.Fd(), &in, static_cast<size_t>(want));
                if (n < 0 && SendFileUnsupported(errno)) {
                    state.Method = Way::Buffer;
                    continue;
                }
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ThrowWrite(steps, errno);
            if (n == 0) image::ThrowCutShort(kVerb, steps.EntryName, done, size);
            moved = n;
        } else {
            if (buffer.size() < static_cast<size_t>(want))
                buffer.resize(static_cast<size_t>(std::min(kCopyPiece, size)));
            const std::span<std::byte> piece(buffer.data(), static_cast<size_t>(want));
            const size_t got = image.ReadAt(pos + done, piece);
            took += Clock::now() - start;  // the pumps are the event loop's time
            steps.Pump();
            if (steps.Stop()) return CopyEnd::Stopped;
            if (got < piece.size())
                image::ThrowCutShort(kVerb, steps.EntryName, done + static_cast<int64_t>(got),
                                     size);
            steps.Pump();
            start = Clock::now();
            WriteAll(out, piece, steps);
            moved = static_cast<int64_t>(got);
        }
        took += Clock::now() - start;
        if (state.FromDisk) LearnAhead(state, moved, took);
        AdaptPiece(state, moved, took);
        if (took > kCopyStepTarget) TurnToDisk(state, image, from + moved);
        done += moved;
        steps.Pump();
        if (steps.Stop()) return CopyEnd::Stopped;
        steps.Progress(done);
    }
    steps.Pump();
    steps.Progress(size);
    steps.Pump();
    return CopyEnd::Done;
}

}  // namespace pelta::operations
