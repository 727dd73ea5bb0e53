/*
 * Writes an output so that its target name appears only on commit. The constructor opens an
 * unnamed file in the target's folder or, where that is not possible, a hidden named one; an empty
 * m_tempName tells later steps which of the two it is. Commit gives the data its final name, and
 * CommitAs first switches to another name in the same folder. Destruction without a commit
 * discards the data.
 */
#include "pack/OutputFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "base/Error.h"

namespace pelta::image {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowSystem(std::string_view what, const fs::path& path, int err) {
    throw Error(fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(err)));
}

[[noreturn]] void ThrowExists(const fs::path& path) {
    throw Error(fmt::format("cannot write {}: the file already exists", path.string()));
}

// A bare name such as "disc.img" has an empty parent path, which open would reject, so it becomes
// ".".
fs::path FolderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// A hidden name beside target that no file holds yet, made by creating it.
base::UniqueFd CreateTemporary(const fs::path& target, fs::path& name) {
    std::string pattern =
        (FolderOf(target) / ("." + target.filename().string() + ".part-XXXXXX")).string();
    // Fills in the six X in place: "out/disc.img" may give "out/.disc.img.part-a1B2c3".
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) ThrowSystem("create a file in", FolderOf(target), errno);
    name = pattern;
    return base::UniqueFd(fd);
}

// The permissions a newly created file gets, as for any other program's new file.
mode_t NewFileMode() {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool Exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

OutputFile::OutputFile(fs::path target, bool overwrite)
    : m_target(std::move(target)), m_overwrite(overwrite) {
    if (m_target.filename().empty()) ThrowSystem("write", m_target, EISDIR);
    // Refuses early, before any data is written; Commit's link checks again, as the name may be
    // taken meanwhile.
    if (!m_overwrite && Exists(m_target)) ThrowExists(m_target);
    // Unnamed files need /proc to be given a name later without privileges.
    const bool canName = ::access("/proc/self/fd", X_OK) == 0;
    if (canName) {
        m_fd.Reset(::open(FolderOf(m_target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        // These errors mean that unnamed files may not be supported here, so the hidden name is
        // tried; others are final. A missing folder (ENOENT) then fails in CreateTemporary.
        if (!m_fd.IsOpen() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
            errno != ENOENT) {
            ThrowSystem("create a file in", FolderOf(m_target), errno);
        }
    }
    if (!m_fd.IsOpen()) {
        m_fd = CreateTemporary(m_target, m_tempName);
        ::fchmod(m_fd.Get(), NewFileMode());
    }
}

OutputFile::~OutputFile() {
    if (!m_committed) Discard();
}

void OutputFile::Discard() {
    m_fd.Reset();
    if (!m_tempName.empty()) ::unlink(m_tempName.c_str());
    m_tempName.clear();
}

void OutputFile::CommitAs(fs::path target) {
    // Compared as path text, without asking the file system.
    if (FolderOf(target) != FolderOf(m_target))
        throw Error(fmt::format("cannot write {}: not in the folder of {}", target.string(),
                                m_target.string()));
    m_target = std::move(target);
    Commit();
}

void OutputFile::Commit() {
    if (!m_tempName.empty()) {
        // Closed before the rename, so that an error reported only on closing leaves the target
        // untouched.
        if (m_fd.Reset() != 0) ThrowSystem("write", m_target, errno);
        if (m_overwrite) {
            if (::rename(m_tempName.c_str(), m_target.c_str()) != 0)
                ThrowSystem("write", m_target, errno);
        } else {
            // A link fails if the name was taken meanwhile; rename would replace it.
            if (::link(m_tempName.c_str(), m_target.c_str()) != 0) {
                if (errno == EEXIST) ThrowExists(m_target);
                ThrowSystem("write", m_target, errno);
            }
            ::unlink(m_tempName.c_str());
        }
        m_tempName.clear();
        m_committed = true;
        return;
    }

    const std::string self = fmt::format("/proc/self/fd/{}", m_fd.Get());
    if (m_overwrite) {
        // Named beside the target first, then moved over it in one step.
        fs::path name;
        // linkat never replaces a file, so the probe's name is freed first. If another process
        // takes it in between, EEXIST leads to a fresh name; the 102nd such failure throws.
        for (int attempt = 0;; ++attempt) {
            { base::UniqueFd probe = CreateTemporary(m_target, name); }
            ::unlink(name.c_str());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            if (errno != EEXIST || attempt > 100) ThrowSystem("write", m_target, errno);
        }
        if (::rename(name.c_str(), m_target.c_str()) != 0) {
            // Kept because unlink may change errno.
            const int err = errno;
            ::unlink(name.c_str());
            ThrowSystem("write", m_target, err);
        }
    } else if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) !=
               0) {
        if (errno == EEXIST) ThrowExists(m_target);
        ThrowSystem("write", m_target, errno);
    }
    m_committed = true;
    if (m_fd.Reset() != 0) {
        const int err = errno;
        ::unlink(m_target.c_str());
        ThrowSystem("write", m_target, err);
    }
}

}  // namespace pelta::image
