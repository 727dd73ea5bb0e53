#pragma once

#include <ostream>
#include <string_view>

#include "cli/Json.h"
#include "image/ContainerInfo.h"

namespace pelta::cli {

// The compressed image an image's bytes are decoded from, as `info` and `hash` show it:
// "container": {"format", "version", "slices", "stored_bytes", "ratio"}, or null for an image
// read as it lies on the disk. ratio is the stored bytes over the image's, to four places.
Json ContainerJson(const image::ContainerInfo* container);

// "cci, 2 files, N bytes stored (70.0 % of the image)", then one line a file when there are
// several; label and the continuation label are padded to the command's column.
void PrintContainer(std::ostream& out, std::string_view label, std::string_view fileLabel,
                    const image::ContainerInfo& container);

}  // namespace pelta::cli
