#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelta::image {

// What a compressed image looks like on disk, for the front ends to describe it.
struct ContainerInfo {
    std::string Format;                         // "cci", "cso" or "zso"
    int Version = 1;                            // the header's version (CSO 1 or 2)
    std::vector<std::filesystem::path> Slices;  // in order; one for an image that is not split
    int64_t StoredBytes = 0;                    // all slices together
    int64_t PlainBytes = 0;                     // the image once decompressed

    // Stored bytes per plain byte (0.25: a quarter of the plain size); 0 for an empty image.
    double Ratio() const {
        return PlainBytes > 0 ? static_cast<double>(StoredBytes) / static_cast<double>(PlainBytes)
                              : 0.0;
    }
};

}  // namespace pelta::image
