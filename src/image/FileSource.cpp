#include "image/FileSource.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"

namespace pelta::image {

std::unique_ptr<FileSource> FileSource::Open(const std::filesystem::path& path) {
    // Without a writer, a FIFO would block the open forever: open without waiting, look at what
    // was opened, and only then read as usual.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsOpen()) throw base::SystemError("open file", path, errno);

    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) throw base::SystemError("open file", path, errno);
    if (S_ISDIR(st.st_mode)) throw base::SystemError("open file", path, EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        throw base::SystemError("open file", path, EINVAL, "not a regular file");
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw base::SystemError("open file", path, errno);

    // The nearest this platform has to opening the file unshared: no other cooperating program
    // (nor a second load in this one) can hold it while we do.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            throw base::SystemError("open file", path, err,
                                    "the file is in use by another program");
        throw base::SystemError("open file", path, err);
    }

    const off_t end = ::lseek(fd.Get(), 0, SEEK_END);
    if (end < 0) throw base::SystemError("open file", path, errno);
    return std::unique_ptr<FileSource>(
        new FileSource(std::move(fd), static_cast<int64_t>(end), path));
}

size_t FileSource::ReadAt(int64_t pos, std::span<std::byte> out) {
    const ssize_t done = base::PReadFull(m_fd.Get(), out.data(), out.size(), pos);
    if (done < 0) throw base::SystemError("read file", m_path, errno);
    return static_cast<size_t>(done);
}

void FileSource::FetchAhead(int64_t pos, int64_t size) {
    if (pos >= 0 && size > 0) ::posix_fadvise(m_fd.Get(), pos, size, POSIX_FADV_WILLNEED);
}

void FileSource::SetReadPattern(ReadPattern pattern) {
    ::posix_fadvise(m_fd.Get(), 0, 0,
                    pattern == ReadPattern::FetchedAhead ? POSIX_FADV_RANDOM : POSIX_FADV_NORMAL);
}

void FileSource::Unmap::operator()(void* map) const {
    ::munmap(map, Length);
}

std::optional<bool> FileSource::InMemory(int64_t pos, int64_t size) {
    if (!m_mapTried) {
        m_mapTried = true;
        const size_t length = static_cast<size_t>(m_size);
        void* map = length == 0 ? MAP_FAILED
                                : ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd.Get(), 0);
        if (map != MAP_FAILED) {
            m_map = std::unique_ptr<void, Unmap>(map, Unmap{length});
            // The system answers only for files this process owns or may write; for others it
            // says "not in memory" of every page not mapped in, even of one just read.
            std::byte first{};
            unsigned char resident = 0;
            if (base::PReadFull(m_fd.Get(), &first, 1, 0) != 1 ||
                ::mincore(map, 1, &resident) != 0 || (resident & 1) == 0)
                m_map.reset();
        }
    }
    if (!m_map) return std::nullopt;
    if (size <= 0) return true;
    if (pos < 0 || pos > m_size || size > m_size - pos) return false;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t first = pos / page * page;
    const size_t length = static_cast<size_t>(pos + size - first);
    std::vector<unsigned char> resident((length + static_cast<size_t>(page) - 1) /
                                        static_cast<size_t>(page));
    if (::mincore(static_cast<char*>(m_map.get()) + first, length, resident.data()) != 0)
        return std::nullopt;
    for (const unsigned char r : resident)
        if ((r & 1) == 0) return false;
    return true;
}

}  // namespace pelta::image
