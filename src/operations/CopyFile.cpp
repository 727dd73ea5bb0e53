#include "operations/CopyFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/core.h>

#include "image/Error.h"

namespace pelta::operations {
namespace {

[[noreturn]] void ThrowShort(const CopySteps& steps, int64_t got, int64_t size) {
    throw DamagedImage(fmt::format("Cannot extract {}: the image holds only {} of its {} bytes",
                                   steps.EntryName, got, size));
}

[[noreturn]] void ThrowWrite(const CopySteps& steps, int err) {
    throw Error(fmt::format("Cannot write {}: {}", steps.TargetPath, std::strerror(err)));
}

void WriteAll(int out, std::span<const std::byte> data, const CopySteps& steps) {
    while (!data.empty()) {
        const ssize_t n = ::write(out, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowWrite(steps, errno);
        }
        if (n == 0) ThrowWrite(steps, EIO);
        data = data.subspan(static_cast<size_t>(n));
    }
}

// Errors after which the in-kernel copy is given up for this file and the buffer takes over.
bool KernelCopyUnsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == ETXTBSY || err == EPERM;
}

}  // namespace

CopyEnd CopyFromImage(image::BlockSource& image, int64_t pos, int64_t size, int out,
                      std::vector<std::byte>& buffer, const CopySteps& steps) {
    if (steps.Stop()) return CopyEnd::Stopped;
    steps.Pump();
    if (steps.Stop()) return CopyEnd::Stopped;

    // Data that lies past the end of the image would come out as a file padded with zeros.
    const int64_t imageSize = image.Size();
    if (pos < 0 || pos > imageSize) ThrowShort(steps, 0, size);
    if (imageSize - pos < size) ThrowShort(steps, imageSize - pos, size);

    bool kernel = image.Fd() >= 0;
    int64_t done = 0;
    while (done < size) {
        const int64_t want = std::min(kCopyPiece, size - done);
        if (kernel) {
            steps.Pump();
            loff_t in = image.FdOffset() + pos + done;
            const ssize_t n =
                ::copy_file_range(image.Fd(), &in, out, nullptr, static_cast<size_t>(want), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && KernelCopyUnsupported(errno)) {
                // The output descriptor's offset stands right behind what the kernel copied,
                // so the buffer simply carries on from there.
                kernel = false;
                continue;
            }
            if (n < 0) ThrowWrite(steps, errno);
            if (n == 0) ThrowShort(steps, done, size);
            done += n;
            steps.Pump();
            if (steps.Stop()) return CopyEnd::Stopped;
        } else {
            if (buffer.size() < static_cast<size_t>(want))
                buffer.resize(static_cast<size_t>(std::min(kCopyPiece, size)));
            const std::span<std::byte> piece(buffer.data(), static_cast<size_t>(want));
            steps.Pump();
            const size_t got = image.ReadAt(pos + done, piece);
            steps.Pump();
            if (steps.Stop()) return CopyEnd::Stopped;
            if (got < piece.size()) ThrowShort(steps, done + static_cast<int64_t>(got), size);
            steps.Pump();
            WriteAll(out, piece, steps);
            steps.Pump();
            if (steps.Stop()) return CopyEnd::Stopped;
            done += static_cast<int64_t>(got);
        }
        steps.Progress(done);
    }
    steps.Pump();
    steps.Progress(size);
    steps.Pump();
    return CopyEnd::Done;
}

}  // namespace pelta::operations
