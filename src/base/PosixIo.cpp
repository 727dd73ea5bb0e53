/*
 * Wraps the POSIX open, read, write and mkdir calls in loops that hide interruptions and short
 * transfers from the caller. The transfer functions advance through the buffer by what the system
 * reports until the size is reached, the input ends or a real error appears. They keep no state
 * between calls.
 */
#include "base/PosixIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelta::base {

int OpenFile(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int OpenAt(int dir, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t ReadFull(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    // A size of 0 makes no system call and returns 0. An error after some bytes have arrived still
    // returns -1, so the partial count is lost.
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of input: the caller sees a count below size, not an error.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t PReadFull(int fd, void* data, size_t size, int64_t pos) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        // The position moves with done: after 100 bytes from pos 4096, the next call asks at 4196.
        const ssize_t n = ::pread(fd, bytes + done, size - done,
                                  static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that takes nothing sets no errno and would repeat forever, so it is reported as
        // a failure.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int PWriteAll(int fd, const void* data, size_t size, int64_t pos) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes += n;
        pos += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Builds the path up one part at a time: "/a/b" is tried as "/", "/a" and "/a/b". Folders made
// before a failing step stay.
int MakeFolders(const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::path built;
    struct stat st {};
    for (const std::filesystem::path& part : folder) {
        built /= part;
        // Asked first: a folder that exists is no failure even where no folder could be made.
        if (::stat(built.c_str(), &st) == 0) continue;
        // EEXIST is accepted because another process may make the folder between the stat and the
        // mkdir.
        if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return errno;
    }
    // The loop passes over whatever exists, a plain file included, so the type of the final target
    // is settled here. An empty path skips the loop and fails here.
    if (::stat(folder.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace pelta::base
