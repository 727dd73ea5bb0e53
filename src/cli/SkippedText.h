#pragma once

#include <optional>
#include <string>

#include "cli/Json.h"
#include "operations/SkipUpdate.h"

namespace pelta::cli {

// What --skip-update left out, as every command reports it: "skipped_update": {"name", "files",
// "folders", "bytes"}, or null when nothing was left out.
Json SkippedJson(const std::optional<operations::SkippedFolder>& skipped);

// "Skipped $SystemUpdate (3 files and 1 folder, 1234 bytes)", or nothing.
std::string SkippedText(const std::optional<operations::SkippedFolder>& skipped);

}  // namespace pelta::cli
