#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelta::testing {

// Whether folder is a mount point now, from the system's table (asking the mount itself would
// wait on a server that may be gone).
inline bool IsMountPoint(const std::filesystem::path& folder) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string want = std::filesystem::weakly_canonical(folder).string();
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == want) return true;
    }
    return false;
}

}  // namespace pelta::testing
