/*
 * Passes the call straight on to LoadXisoImage; its result and its exceptions reach the caller
 * unchanged.
 */
#include "cli/LoadCheckedImage.h"

namespace pelta::cli {

operations::LoadResult LoadCheckedImage(operations::Session& session,
                                        operations::RunObserver& observer,
                                        const std::filesystem::path& imagePath) {
    return operations::LoadXisoImage(session, observer, imagePath);
}

}  // namespace pelta::cli
