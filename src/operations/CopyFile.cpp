#include "operations/CopyFile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <thread>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"

namespace pelta::operations {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowShort(const CopySteps& steps, int64_t got, int64_t size) {
    throw DamagedImage(fmt::format("Cannot extract {}: the image holds only {} of its {} bytes",
                                   steps.EntryName, got, size));
}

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

// How much of the image the in-kernel copy asks about at once: the question costs a few system
// calls and a few microseconds for each MiB.
constexpr int64_t kInMemoryWindow = int64_t{64} << 20;

// The image comes from a disk: read without waiting from now on, and without the system's
// read-ahead (see CopyState::ReadAheadOff).
void TurnToDisk(CopyState& state, image::BlockSource& image) {
    if (image.Fd() < 0) return;
    state.Method = CopyState::Way::BufferWithoutWait;
    if (!state.ReadAheadOff) {
        ::posix_fadvise(image.Fd(), 0, 0, POSIX_FADV_RANDOM);
        state.ReadAheadOff = true;
    }
}

// Fills piece from pos without waiting for the disk: while the system fetches it, the event
// loop runs and Stop is tested. Adds to took the time spent outside the pumps (what the disk
// took, which sizes the next piece). Returns the bytes read (fewer only at the image's end),
// or std::nullopt when stopped.
std::optional<size_t> ReadWithoutWait(image::BlockSource& image, int64_t pos,
                                      std::span<std::byte> piece, const CopySteps& steps,
                                      Clock::duration& took) {
    constexpr std::chrono::milliseconds kRetry{1};
    size_t got = 0;
    Clock::time_point start = Clock::now();
    while (got < piece.size()) {
        const std::optional<size_t> n =
            image.ReadAtWithoutWait(pos + static_cast<int64_t>(got), piece.subspan(got));
        if (n) {
            if (*n == 0) break;
            got += *n;
            continue;
        }
        std::this_thread::sleep_for(kRetry);
        took += Clock::now() - start;
        steps.Pump();
        if (steps.Stop()) return std::nullopt;
        start = Clock::now();
    }
    took += Clock::now() - start;
    return got;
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

    // Data that lies past the end of the image would come out as a file padded with zeros.
    const int64_t imageSize = image.Size();
    if (pos < 0 || pos > imageSize) ThrowShort(steps, 0, size);
    if (imageSize - pos < size) ThrowShort(steps, imageSize - pos, size);

    using Way = CopyState::Way;
    if (image.Fd() < 0) state.Method = Way::Buffer;
    state.Piece = std::clamp(state.Piece, kMinCopyPiece, kCopyPiece);
    int64_t done = 0;
    while (done < size) {
        const int64_t want = std::min(state.Piece, size - done);
        if ((state.Method == Way::KernelCopy || state.Method == Way::SendFile) &&
            !(pos + done >= state.InMemoryFrom && pos + done + want <= state.InMemoryTo)) {
            // An in-kernel copy from the disk would hold the event loop until the data came:
            // copy in the kernel only what is in memory, asking for a window at a time.
            const int64_t from = pos + done;
            const int64_t to = std::min(imageSize, from + kInMemoryWindow);
            if (image.InMemory(from, to - from)) {
                state.InMemoryFrom = from;
                state.InMemoryTo = to;
            } else {
                TurnToDisk(state, image);
            }
        }
        steps.Pump();
        Clock::time_point start = Clock::now();
        Clock::duration took{};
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
            if (n == 0) ThrowShort(steps, done, size);
            moved = n;
        } else {
            if (buffer.size() < static_cast<size_t>(want))
                buffer.resize(static_cast<size_t>(std::min(kCopyPiece, size)));
            const std::span<std::byte> piece(buffer.data(), static_cast<size_t>(want));
            size_t got = 0;
            if (state.Method == Way::BufferWithoutWait) {
                const std::optional<size_t> read =
                    ReadWithoutWait(image, pos + done, piece, steps, took);
                if (!read) return CopyEnd::Stopped;
                got = *read;
            } else {
                got = image.ReadAt(pos + done, piece);
                took = Clock::now() - start;  // the pumps are the event loop's time
            }
            steps.Pump();
            if (steps.Stop()) return CopyEnd::Stopped;
            if (got < piece.size()) ThrowShort(steps, done + static_cast<int64_t>(got), size);
            steps.Pump();
            start = Clock::now();
            WriteAll(out, piece, steps);
            moved = static_cast<int64_t>(got);
        }
        took += Clock::now() - start;
        AdaptPiece(state, moved, took);
        if (took > kCopyStepTarget) TurnToDisk(state, image);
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
