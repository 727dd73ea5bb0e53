/*
 * Describes the compressed container of an image, either as a JSON object or as text lines. Both
 * forms read the same ContainerInfo, but only the text form escapes the slice paths for display.
 */
#include "cli/ContainerText.h"

#include <cmath>

#include <fmt/ostream.h>

#include "base/Printable.h"

namespace pelta::cli {

Json ContainerJson(const image::ContainerInfo* container) {
    if (container == nullptr) return Json();
    Json slices = Json::array();
    for (const auto& slice : container->Slices) slices.push_back(slice.string());
    // Scaling by 10000 around the rounding keeps four decimals: 0.70004 becomes 7000 and then 0.7.
    return {{"format", container->Format},
            {"version", container->Version},
            {"slices", std::move(slices)},
            {"stored_bytes", container->StoredBytes},
            {"ratio", std::round(container->Ratio() * 10000.0) / 10000.0}};
}

void PrintContainer(std::ostream& out, std::string_view label, std::string_view fileLabel,
                    const image::ContainerInfo& container) {
    // Only CSO has versions that store their blocks differently (deflate, LZ4).
    const std::string version =
        container.Format == "cso" ? fmt::format(" version {}", container.Version) : "";
    // The count is the number of slices, so it also decides between "file" and "files" and whether
    // paths are listed.
    const size_t files = container.Slices.size();
    fmt::print(out, "{}{}{}, {} file{}, {} bytes stored ({:.1f} % of the image)\n", label,
               container.Format, version, files, files == 1 ? "" : "s", container.StoredBytes,
               container.Ratio() * 100.0);
    // A single file needs no list; the summary line is enough.
    if (files < 2) return;
    for (const auto& slice : container.Slices)
        fmt::print(out, "{}{}\n", fileLabel, base::PrintableUtf8(slice.string()));
}

}  // namespace pelta::cli
