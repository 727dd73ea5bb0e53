#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/Error.h"
#include "image/Container.h"
#include "image/MemorySource.h"

namespace pelta::fuzz {

// A compressed image's header, index and blocks from arbitrary bytes: opened as the load
// opens it, then read at its start, around its middle, in pieces across blocks and at its end.
// Any failure must come out as pelta::Error.
inline void ReadContainer(const uint8_t* data, size_t size) {
    std::vector<std::byte> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = std::byte(data[i]);
    std::unique_ptr<image::BlockSource> source;
    try {
        source = image::OpenContainer(std::make_unique<image::MemorySource>(std::move(bytes)),
                                      "fuzz.img");
    } catch (const Error&) {
        return;
    }
    const int64_t plain = source->Size();
    const image::ContainerInfo* info = source->Container();
    if (plain < 0 || (info != nullptr && info->PlainBytes != plain)) std::abort();
    std::vector<std::byte> piece(96 * 1024);
    const int64_t places[] = {0, 1000, plain / 2 - 3000, plain - 5000, plain - 1};
    for (const int64_t at : places) {
        try {
            const size_t n = source->ReadAt(std::max<int64_t>(at, 0), piece);
            if (n > piece.size()) std::abort();
        } catch (const Error&) {
        }
    }
}

}  // namespace pelta::fuzz
