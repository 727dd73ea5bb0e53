#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>

#include "base/UniqueFd.h"

namespace pelta::base {

struct AtomicOutputOptions {
    // An existing file at the target is replaced; otherwise it is refused, when the output is
    // made and again, atomically, when it is named.
    bool Replace = false;
    // The file's permissions, exactly; by default those of any new file (0666 less the umask).
    std::optional<mode_t> Mode = std::nullopt;
    // The bytes reach the disk before the file is named, and the name after it: after a crash
    // the target holds the old file or the new one. Without it, as with cp, neither is flushed.
    bool Durable = false;
    // false takes the hidden name at once, as on a file system without unnamed files.
    bool Unnamed = true;
};

// A file that appears under its name only once it is complete. It is written unnamed in the
// target's folder where the file system allows it (nothing is left even if the process is
// killed), else under a hidden name, "." TARGET ".part-" and six letters or digits, that is
// removed unless the file is named. What a killed run left under that name is removed by the
// next output to the same target; a writer holds a lock on its file, so a run going on
// meanwhile keeps its own. Failures throw SystemError.
class AtomicOutput {
public:
    AtomicOutput(std::filesystem::path target, AtomicOutputOptions options);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    int Fd() const { return m_fd.Get(); }
    // Appends size bytes.
    void Write(const void* data, size_t size);
    // Closes the file and gives it the target's name in one step.
    void Commit();
    // The same under another name in the target's folder (the slices of a split set learn
    // their names only once the last one is written).
    void CommitAs(std::filesystem::path target);

private:
    void Discard();
    // Marks the file as named and lets go of its lock.
    void Named();

    std::filesystem::path m_target;
    AtomicOutputOptions m_options;
    UniqueFd m_fd;
    UniqueFd m_lock;  // another descriptor of the file, holding its lock until named
    std::filesystem::path m_tempName;  // empty for an unnamed file
    bool m_committed = false;
};

}  // namespace pelta::base
