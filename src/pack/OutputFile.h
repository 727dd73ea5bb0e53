#pragma once

#include <filesystem>

#include "base/UniqueFd.h"

namespace pelta::pack {

// A file that appears under its name only once it is complete. It is written unnamed in the
// target's folder where the file system allows it (nothing is left even if the process is
// killed), else under a hidden temporary name that is removed unless the file is committed.
// What a killed run left under that name is removed by the next one for the same target; a
// writer holds a lock on its file, so a run going on meanwhile keeps its own.
class OutputFile {
public:
    // Throws pelta::Error when the folder cannot take the file, or when target exists and
    // overwrite is false. unnamed false takes the hidden name at once, as on a file system
    // without unnamed files.
    OutputFile(std::filesystem::path target, bool overwrite, bool unnamed = true);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int Fd() const { return m_fd.Get(); }
    // Closes the file and gives it the target's name in one step; an existing target is
    // replaced only when overwrite was given (and the check is made again now, atomically).
    void Commit();
    // The same under another name in the target's folder (the slices of a split set learn
    // their names only once the last one is written).
    void CommitAs(std::filesystem::path target);

private:
    void Discard();

    std::filesystem::path m_target;
    bool m_overwrite = false;
    base::UniqueFd m_fd;
    base::UniqueFd m_lock;  // another descriptor of the file, holding its lock until named
    std::filesystem::path m_tempName;  // empty for an unnamed file
    bool m_committed = false;
};

}  // namespace pelta::pack
