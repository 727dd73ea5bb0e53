#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace pelta::base {

// The system calls every part of the program makes, with the interrupted call (EINTR) tried
// again and short transfers carried on. Each gives the system's answer back (an errno value or
// -1 with errno set) so that the caller words the error as its own texts require.

// open() and openat(); -1 with errno set on failure.
int OpenFile(const char* path, int flags, mode_t mode = 0);
int OpenAt(int dir, const char* name, int flags, mode_t mode = 0);

// Reads until size bytes arrived or the end came; the bytes read, or -1 with errno set.
ssize_t ReadFull(int fd, void* data, size_t size);
// The same at pos, leaving the descriptor's offset alone.
ssize_t PReadFull(int fd, void* data, size_t size, int64_t pos);

// Writes all size bytes; 0, or the errno of the failure (EIO when the system takes none).
int WriteAll(int fd, const void* data, size_t size);
// The same at pos, leaving the descriptor's offset alone.
int PWriteAll(int fd, const void* data, size_t size, int64_t pos);

// Makes folder and every missing folder above it, each with mode (less the umask, as mkdir
// applies it); folders that exist already are left as they are. 0, or the errno of the failed
// step (ENOTDIR when something that is not a folder stands in the way).
int MakeFolders(const std::filesystem::path& folder, mode_t mode);

}  // namespace pelta::base
