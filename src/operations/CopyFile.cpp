#include "operations/CopyFile.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <thread>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"
#include "image/Extent.h"

namespace pelta::operations {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVerb = "Cannot extract";

// The grid of the page cache: an in-kernel copy hands whole pages over only between offsets on it.
int64_t PageBytes() {
    static const int64_t bytes = std::max<int64_t>(4096, ::sysconf(_SC_PAGESIZE));
    return bytes;
}

[[noreturn]] void ThrowWrite(const CopySteps& steps, int err) {
    throw base::SystemError("write", steps.TargetPath, err);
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

// How much of the image is asked about at once while it seems to be in memory: the question
// costs a few system calls and a few microseconds for each MiB.
constexpr int64_t kInMemoryWindow = int64_t{64} << 20;

// How far ahead of the copy the disk is kept busy, in the disk's own time: far enough for the
// disk to stream, short enough that whatever must wait for it (a folder table, a new file's
// place on the output disk) queues behind little. Windows beyond 4 MiB streamed no faster even
// from a disk of 2 GB/s, and slower from some.
constexpr std::chrono::milliseconds kAheadTime{20};
constexpr int64_t kMaxAhead = int64_t{4} << 20;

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

// The next piece size from how long the last piece of `moved` bytes took: cut to what would
// have taken the target after a slow piece, grown by half only after a run of quick full
// pieces, so that a disk that stalls now and then keeps the pieces small.
void ImageCopier::AdaptPiece(int64_t moved, Clock::duration took) {
    constexpr int kQuickPiecesToGrow = 8;
    const auto target = std::chrono::duration_cast<Clock::duration>(kCopyStepTarget);
    if (took > target) {
        const auto scaled =
            static_cast<int64_t>(static_cast<double>(moved) * (static_cast<double>(target.count()) /
                                                               static_cast<double>(took.count())));
        m_piece = std::max(kMinCopyPiece, std::min(m_piece / 2, scaled & ~int64_t{4095}));
        m_quickPieces = 0;
    } else if (took < target / 4 && moved >= m_piece) {
        if (++m_quickPieces >= kQuickPiecesToGrow) {
            m_piece = std::min(kCopyPiece, m_piece + m_piece / 2);
            m_quickPieces = 0;
        }
    }
}

// The image comes from a disk: from now on each piece is fetched ahead and waited for with the
// event loop running, and the image is read as fetched ahead (its own read-ahead off). A source
// that cannot tell what it holds in memory is only told the read pattern.
void ImageCopier::TurnToDisk(int64_t pos) {
    if (m_image.Fd() < 0) return;
    if (m_image.InMemory(pos, 1).has_value()) m_fromDisk = true;
    if (!m_readAheadOff) {
        m_image.SetReadPattern(image::BlockSource::ReadPattern::FetchedAhead);
        m_readAheadOff = true;
    }
}

// Learns from a piece of `moved` bytes that took `took`, waiting included, how much the disk
// delivers in kAheadTime: bytes over time of the recent pieces, not an average of each piece's
// rate, since a piece fetched ahead copies at the speed of memory and only the waits tell how
// fast the disk is. Older pieces count half once a second has been seen.
void ImageCopier::LearnAhead(int64_t moved, Clock::duration took) {
    if (m_diskSeconds > 1.0) {
        m_diskBytes /= 2;
        m_diskSeconds /= 2;
    }
    m_diskBytes += static_cast<double>(moved);
    m_diskSeconds += std::chrono::duration<double>(took).count();
    if (m_diskSeconds <= 0) return;
    const double wanted =
        m_diskBytes / m_diskSeconds * std::chrono::duration<double>(kAheadTime).count();
    m_ahead = std::clamp(static_cast<int64_t>(wanted), 2 * m_piece, kMaxAhead);
}

// Keeps the disk busy ahead of the copy, whether the image goes on with this file or the next,
// so that the next pieces are in memory when they are wanted.
void ImageCopier::FetchAhead(int64_t from) {
    if (from < m_aheadFrom || from > m_aheadTo) m_aheadFrom = m_aheadTo = from;
    const int64_t ahead = std::max(m_ahead, 2 * m_piece);
    // Ask again once half of what was asked for is used, in one call for the rest.
    if (m_aheadTo - from > ahead / 2) return;
    const int64_t to = std::min(m_image.Size(), from + ahead);
    if (to <= m_aheadTo) return;
    m_image.FetchAhead(m_aheadTo, to - m_aheadTo);
    m_aheadFrom = from;
    m_aheadTo = to;
}

ImageCopier::Moved ImageCopier::MovePiece(int64_t from, int64_t want, int64_t done, int64_t size,
                                          int out, const CopySteps& steps, Clock::time_point& start,
                                          Clock::duration& took) {
    if ((m_way == Way::KernelCopy || m_way == Way::SendFile) && !m_offGrid) {
        // Both leave the output descriptor's offset right behind what they copied, so the next
        // way simply carries on from there.
        ssize_t n = 0;
        for (;;) {
            if (m_way == Way::KernelCopy) {
                loff_t in = m_image.FdOffset() + from;
                n = ::copy_file_range(m_image.Fd(), &in, out, nullptr, static_cast<size_t>(want),
                                      0);
                if (n < 0 && KernelCopyUnsupported(errno)) {
                    m_way = Way::SendFile;
                    return {};
                }
            } else {
                off_t in = m_image.FdOffset() + from;
                n = ::sendfile(out, m_image.Fd(), &in, static_cast<size_t>(want));
                if (n < 0 && SendFileUnsupported(errno)) {
                    m_way = Way::Buffer;
                    return {};
                }
            }
            if (n >= 0 || errno != EINTR) break;
        }
        if (n < 0) ThrowWrite(steps, errno);
        if (n == 0) image::ThrowCutShort(kVerb, steps.EntryName, done, size);
        return {n};
    }
    // Through the buffer, in parts of at most kOffGridPiece for a file off the page grid.
    const int64_t part = m_offGrid ? std::min(want, kOffGridPiece) : want;
    if (m_buffer.size() < static_cast<size_t>(part))
        m_buffer.resize(
            static_cast<size_t>(std::min(m_offGrid ? kOffGridPiece : kCopyPiece, size)));
    int64_t moved = 0;
    while (moved < want) {
        const std::span<std::byte> piece(m_buffer.data(),
                                         static_cast<size_t>(std::min(part, want - moved)));
        const size_t got = m_image.ReadAt(from + moved, piece);
        if (m_pace == CopyPace::NeverWait) {
            took += Clock::now() - start;  // the pumps are the event loop's time
            steps.Pump();
            if (steps.Stop()) return {moved, true};
        }
        if (got < piece.size())
            image::ThrowCutShort(kVerb, steps.EntryName, done + moved + static_cast<int64_t>(got),
                                 size);
        if (m_pace == CopyPace::NeverWait) {
            steps.Pump();
            start = Clock::now();
        }
        WriteAll(out, piece, steps);
        moved += static_cast<int64_t>(got);
    }
    return {moved};
}

// The pace of a caller without an event loop: the image read as the system reads ahead, the
// pieces large and of one size, nothing asked about memory.
CopyEnd ImageCopier::Stream(int64_t pos, int64_t size, int out, const CopySteps& steps) {
    if (!m_readPatternSet) {
        m_image.SetReadPattern(image::BlockSource::ReadPattern::Sequential);
        m_readPatternSet = true;
    }
    int64_t done = 0;
    while (done < size) {
        const int64_t limit =
            m_way == Way::Buffer ? std::min(kCopyPiece, m_streamPiece) : m_streamPiece;
        const int64_t want = std::min(limit, size - done);
        // The disk brings the next piece in while this one is written: on a cold image the
        // system's own read-ahead alone left the copy waiting for each window in turn.
        if (size - done > want)
            m_image.FetchAhead(pos + done + want, std::min(limit, size - done - want));
        Clock::time_point start{};
        Clock::duration took{};
        const Moved moved = MovePiece(pos + done, want, done, size, out, steps, start, took);
        done += moved.Bytes;
        if (moved.Bytes > 0) steps.Progress(done);
        steps.Pump();
        if (steps.Stop()) return CopyEnd::Stopped;
    }
    return CopyEnd::Done;
}

CopyEnd ImageCopier::Copy(int64_t pos, int64_t size, int out, const CopySteps& steps) {
    if (steps.Stop()) return CopyEnd::Stopped;
    steps.Pump();
    if (steps.Stop()) return CopyEnd::Stopped;

    image::CheckExtent(m_image, pos, size, kVerb, steps.EntryName);
    if (m_image.Fd() < 0) m_way = Way::Buffer;
    // Off the grid is where the file's place in the image and its place in the output differ
    // within a page (an extraction writes from 0; a repack keeps a large file's offset within
    // 64 KiB).
    const int64_t fdPos = m_image.FdOffset() + pos;
    m_offGrid = false;
    if (m_way != Way::Buffer && fdPos % PageBytes() != 0) {
        const off_t at = ::lseek(out, 0, SEEK_CUR);
        m_offGrid = at < 0 || (fdPos - at) % PageBytes() != 0;
    }
    if (m_pace == CopyPace::Stream) return Stream(pos, size, out, steps);
    const int64_t imageSize = m_image.Size();

    m_piece = std::clamp(m_piece, kMinCopyPiece, kCopyPiece);
    int64_t done = 0;
    while (done < size) {
        const int64_t want = std::min(m_piece, size - done);
        const int64_t from = pos + done;
        if (!m_fromDisk && m_image.Fd() >= 0 &&
            !(from >= m_inMemoryFrom && from + want <= m_inMemoryTo)) {
            // Any read from the disk would hold the event loop until the data came: look
            // whether the image is in memory, a window at a time.
            const int64_t to = std::min(imageSize, from + kInMemoryWindow);
            if (m_image.InMemory(from, to - from).value_or(true)) {
                m_inMemoryFrom = from;
                m_inMemoryTo = to;
            } else {
                TurnToDisk(from);
            }
        }
        steps.Pump();
        Clock::time_point start = Clock::now();
        Clock::duration took{};
        if (m_fromDisk) {
            FetchAhead(from);
            if (!WaitInMemory(m_image, from, want, steps, took)) return CopyEnd::Stopped;
            start = Clock::now();
        }
        const Moved moved = MovePiece(from, want, done, size, out, steps, start, took);
        if (moved.Stopped) return CopyEnd::Stopped;
        if (moved.Bytes == 0) continue;  // the next way takes the same piece
        took += Clock::now() - start;
        if (m_fromDisk) LearnAhead(moved.Bytes, took);
        AdaptPiece(moved.Bytes, took);
        if (took > kCopyStepTarget) TurnToDisk(from + moved.Bytes);
        done += moved.Bytes;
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
