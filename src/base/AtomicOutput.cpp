#include "base/AtomicOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/ScopeExit.h"
#include "base/SystemError.h"

namespace pelta::base {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowExists(const fs::path& path) {
    throw SystemError("write", path, EEXIST, "the file already exists");
}

fs::path FolderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// Hidden files are named "." OUT ".part-" and mkostemp's six letters or digits, so that a later
// run of the same OUT can tell what its killed runs left from every other file.
constexpr size_t kUniqueLength = 6;

std::string HiddenPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".part-";
}

bool IsHiddenName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kUniqueLength || !name.starts_with(prefix)) return false;
    return std::all_of(
        name.begin() + static_cast<ptrdiff_t>(prefix.size()), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Marks the file as being written for as long as a descriptor of it stays open, so that no
// other run takes it for a leftover. False when another holds it already; a file system without
// locks lets every writer go on (and no run can then lock a file to remove it).
bool LockForWriting(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno != EWOULDBLOCK;
    }
    return true;
}

// A hidden name beside target that no file holds yet, made by creating it, the file locked. A
// run removing leftovers may take the new file between its creation and the lock: another name
// is made then.
UniqueFd CreateTemporary(const fs::path& target, fs::path& name) {
    const std::string pattern = (FolderOf(target) / (HiddenPrefix(target) + "XXXXXX")).string();
    for (int attempt = 0;; ++attempt) {
        std::string path = pattern;
        UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
        if (!fd.IsOpen()) throw SystemError("create a file in", FolderOf(target), errno);
        struct stat held {};
        struct stat named {};
        if (LockForWriting(fd.Get()) && ::fstat(fd.Get(), &held) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && SameFile(held, named)) {
            name = path;
            return fd;
        }
        if (attempt == 100) throw SystemError("create a file in", FolderOf(target), EEXIST);
    }
}

// Removes what runs of target killed before they could clean up left: a regular file of ours
// under target's hidden name that no running writer holds. Anything else stays, whatever its name.
void RemoveLeftovers(const fs::path& target) {
    const std::string prefix = HiddenPrefix(target);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(FolderOf(target).c_str()), &::closedir);
    if (!dir) return;  // creating the file there says why
    const int at = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (!IsHiddenName(name, prefix)) continue;
        // Looked at before it is opened, so that no device or pipe is ever opened.
        struct stat seen {};
        if (::fstatat(at, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
            seen.st_uid != ::geteuid())
            continue;
        UniqueFd fd(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd.IsOpen() || ::fstat(fd.Get(), &opened) != 0 || !SameFile(seen, opened)) continue;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // being written
        struct stat named {};
        if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named))
            ::unlinkat(at, name, 0);
    }
}

// The permissions a newly created file gets, as for any other program's new file.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool Exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

AtomicOutput::AtomicOutput(fs::path target, AtomicOutputOptions options)
    : m_target(std::move(target)), m_options(options) {
    if (m_target.filename().empty()) throw SystemError("write", m_target, EISDIR);
    if (!m_options.Replace && Exists(m_target)) ThrowExists(m_target);
    RemoveLeftovers(m_target);
    // Unnamed files need /proc to be given a name later without privileges.
    const bool canName = m_options.Unnamed && ::access("/proc/self/fd", X_OK) == 0;
    if (canName) {
        m_fd.Reset(::open(FolderOf(m_target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                          m_options.Mode.value_or(0666)));
        if (!m_fd.IsOpen() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
            errno != ENOENT) {
            throw SystemError("create a file in", FolderOf(m_target), errno);
        }
    }
    if (m_fd.IsOpen()) {
        // Its name for the final move must not pass for a leftover either.
        LockForWriting(m_fd.Get());
    } else {
        m_fd = CreateTemporary(m_target, m_tempName);
    }
    const OnFailure discard([this] { Discard(); });
    if (m_options.Mode) {
        // Exactly as asked: a umask could take more away (a settings file its owner cannot
        // write back).
        if (::fchmod(m_fd.Get(), *m_options.Mode) != 0)
            throw SystemError("create a file in", FolderOf(m_target), errno);
    } else if (!m_tempName.empty()) {
        ::fchmod(m_fd.Get(), NewFileMode());
    }
    // The lock lives as long as one descriptor of the file: this one keeps it once the file
    // is closed to be named.
    m_lock.Reset(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!m_lock.IsOpen()) throw SystemError("create a file in", FolderOf(m_target), errno);
}

AtomicOutput::~AtomicOutput() {
    if (!m_committed) Discard();
}

void AtomicOutput::Discard() {
    m_fd.Reset();
    if (!m_tempName.empty()) ::unlink(m_tempName.c_str());
    m_tempName.clear();
    m_lock.Reset();
}

void AtomicOutput::Write(const void* data, size_t size) {
    if (const int err = WriteAll(m_fd.Get(), data, size)) throw SystemError("write", m_target, err);
}

void AtomicOutput::CommitAs(fs::path target) {
    if (FolderOf(target) != FolderOf(m_target))
        throw Error(fmt::format("Cannot write {}: it is not in the folder of {}", target.string(),
                                m_target.string()));
    m_target = std::move(target);
    Commit();
}

void AtomicOutput::Commit() {
    // Whole on the disk before it has the name, so that a crash leaves the old file or the new.
    if (m_options.Durable && ::fsync(m_fd.Get()) != 0) throw SystemError("write", m_target, errno);
    if (!m_tempName.empty()) {
        if (m_fd.Reset() != 0) throw SystemError("write", m_target, errno);
        if (m_options.Replace) {
            if (::rename(m_tempName.c_str(), m_target.c_str()) != 0)
                throw SystemError("write", m_target, errno);
        } else {
            // A link fails if the name was taken meanwhile; rename would replace it.
            if (::link(m_tempName.c_str(), m_target.c_str()) != 0) {
                if (errno == EEXIST) ThrowExists(m_target);
                throw SystemError("write", m_target, errno);
            }
            ::unlink(m_tempName.c_str());
        }
        m_tempName.clear();
        Named();
        return;
    }

    const std::string self = fmt::format("/proc/self/fd/{}", m_fd.Get());
    if (m_options.Replace) {
        // Named beside the target first, then moved over it in one step.
        fs::path name;
        for (int attempt = 0;; ++attempt) {
            { UniqueFd probe = CreateTemporary(m_target, name); }
            ::unlink(name.c_str());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            if (errno != EEXIST || attempt > 100) throw SystemError("write", m_target, errno);
        }
        // Closed before it replaces anything: a close that fails leaves the old file in place.
        if (m_fd.Reset() != 0 || ::rename(name.c_str(), m_target.c_str()) != 0) {
            const int err = errno;
            ::unlink(name.c_str());
            throw SystemError("write", m_target, err);
        }
        Named();
        return;
    }
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) ThrowExists(m_target);
        throw SystemError("write", m_target, errno);
    }
    if (m_fd.Reset() != 0) {
        const int err = errno;
        ::unlink(m_target.c_str());
        throw SystemError("write", m_target, err);
    }
    Named();
}

void AtomicOutput::Named() {
    m_committed = true;
    m_lock.Reset();
    if (!m_options.Durable) return;
    // The name itself made lasting; the file is already whole, so a failure here is not the
    // writer's.
    const UniqueFd folder(OpenFile(FolderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsOpen()) ::fsync(folder.Get());
}

}  // namespace pelta::base
