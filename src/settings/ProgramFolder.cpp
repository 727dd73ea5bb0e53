#include "settings/ProgramFolder.h"

#include <cstdlib>
#include <system_error>

#include "image/Error.h"

namespace pelta::settings {

std::filesystem::path ProgramFolder() {
    if (const char* forced = std::getenv(kProgramFolderVariable);
        forced != nullptr && forced[0] != '\0')
        return std::filesystem::absolute(forced);
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error("Cannot find the program folder: " + ec.message());
    return exe.parent_path();
}

}  // namespace pelta::settings
