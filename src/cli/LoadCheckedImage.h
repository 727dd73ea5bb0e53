#pragma once

#include <filesystem>

#include "operations/LoadImage.h"
#include "operations/RunObserver.h"
#include "operations/Session.h"

namespace pelta::cli {

// Loads the image as the window's Load does, and throws unless it has the size and the header
// identifier of an xISO image (so the result always holds the scan).
operations::LoadResult LoadCheckedImage(operations::Session& session,
                                        operations::RunObserver& observer,
                                        const std::filesystem::path& imagePath);

}  // namespace pelta::cli
