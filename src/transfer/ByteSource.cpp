/*
 * Reads a stored file's bytes by position, from a local file's descriptor or from a slice of an
 * image with an optional overlay laid over it. Either reader may return fewer bytes than asked
 * for, and 0 means the end, so a caller advances by the count it gets back.
 */
#include "transfer/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "transfer/FtpClient.h"

namespace pelta::transfer {

namespace {

// The part of [pos, pos + wanted) that lies inside a source of size bytes.
size_t Inside(int64_t pos, size_t wanted, int64_t size) {
    if (pos < 0 || pos >= size) return 0;
    // With size 100, pos 90 and wanted 64 this gives min(64, 10) = 10; the test above leaves size
    // - pos at least 1.
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(wanted), size - pos));
}

}  // namespace

LocalFileBytes::LocalFileBytes(const std::filesystem::path& path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (!m_fd.IsOpen() || ::fstat(m_fd.Get(), &info) != 0) {
        throw FtpError(
            fmt::format("Cannot open file \"{}\". {}", path.string(), SystemSentence(errno)));
    }
    m_size = static_cast<int64_t>(info.st_size);
}

size_t LocalFileBytes::ReadAt(int64_t pos, std::span<std::byte> out) {
    for (;;) {
        const ssize_t got = ::pread(m_fd.Get(), out.data(), out.size(), static_cast<off_t>(pos));
        // A short count is passed on as it is; only a read that a signal interrupted is repeated.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw FtpError(fmt::format("Read error: {}", SystemSentence(errno)));
    }
}

size_t ImageRangeBytes::ReadAt(int64_t pos, std::span<std::byte> out) {
    const size_t wanted = Inside(pos, out.size(), m_size);
    if (wanted == 0) return 0;
    const size_t got = m_image.ReadAt(m_offset + pos, out.first(wanted));
    // The overlay's part inside [pos, pos + got).
    const int64_t from = std::max(pos, m_overlayAt);
    // Both bounds are file positions: 100 bytes read at 50 with a 10-byte overlay at 120 give 120
    // to 130, copied to out[70]. An empty overlay leaves from >= to, so nothing is copied.
    const int64_t to = std::min(pos + static_cast<int64_t>(got),
                                m_overlayAt + static_cast<int64_t>(m_overlay.size()));
    if (from < to) {
        std::memcpy(out.data() + (from - pos), m_overlay.data() + (from - m_overlayAt),
                    static_cast<size_t>(to - from));
    }
    return got;
}

}  // namespace pelta::transfer
