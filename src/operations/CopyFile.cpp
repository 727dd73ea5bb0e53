#include "operations/CopyFile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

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
            const size_t got = image.ReadAt(pos + done, piece);
            took = Clock::now() - start;  // the pumps are the event loop's time, not the disk's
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
        if (took > kCopyStepTarget && !state.ReadAheadOff && image.Fd() >= 0) {
            ::posix_fadvise(image.Fd(), 0, 0, POSIX_FADV_RANDOM);
            state.ReadAheadOff = true;
        }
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
