#include "cli/LoadCheckedImage.h"

#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/Error.h"

namespace pelta::cli {

operations::LoadResult LoadCheckedImage(operations::Session& session,
                                        operations::RunObserver& observer,
                                        const std::filesystem::path& imagePath) {
    std::optional<operations::LoadResult> loaded =
        operations::LoadImage(session, observer, imagePath);
    if (!loaded) throw Error(fmt::format("Cannot load {}", imagePath.string()));
    if (!loaded->Volume.SizeOk)
        throw Error(fmt::format("{} is not an xISO image: it is too small", imagePath.string()));
    if (!loaded->Volume.HeaderOk || !loaded->Scan) {
        throw Error(fmt::format("{} is not an xISO image: its header identifier is missing",
                                imagePath.string()));
    }
    return std::move(*loaded);
}

}  // namespace pelta::cli
