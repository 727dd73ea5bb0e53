#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "image/ContainerInfo.h"

namespace pelta::image {

// Where image bytes come from: a file on disk, a compressed image decoded on the way, or bytes
// in memory for tests and fuzzing.
class BlockSource {
public:
    virtual ~BlockSource() = default;

    // Length of the image in bytes.
    virtual int64_t Size() const = 0;

    // Reads up to out.size() bytes at pos; returns how many were read (fewer at the end).
    // Throws pelta::Error on a read failure other than the end of the image.
    virtual size_t ReadAt(int64_t pos, std::span<std::byte> out) = 0;

    // Asks the system to bring the range into memory, without waiting for it. Sources that
    // never wait ignore it.
    virtual void FetchAhead(int64_t /*pos*/, int64_t /*size*/) {}

    // How a reader means to read from now on. Each source keeps its own read strategy; those
    // with nothing to tune ignore it.
    enum class ReadPattern {
        // The system may read ahead of each read as it sees fit.
        Sequential,
        // The reader asks for what it wants with FetchAhead and waits for it itself: the
        // system's own read-ahead would queue megabytes nobody asked for, and every later read
        // (a folder table's, the next file's) would wait behind them.
        FetchedAhead,
    };
    virtual void SetReadPattern(ReadPattern) {}

    // Whether all of the range's bytes are in memory now, so that reading them would not wait
    // for a disk or a decoder; std::nullopt when the source cannot tell, as a source that does
    // not say otherwise cannot.
    virtual std::optional<bool> InMemory(int64_t /*pos*/, int64_t /*size*/) { return std::nullopt; }

    // The file descriptor behind the source, or -1 when there is none (in-kernel copies need it).
    virtual int Fd() const { return -1; }
    // Where byte 0 of this source lies in Fd(): not 0 for a partition inside a larger file.
    virtual int64_t FdOffset() const { return 0; }

    // The compressed container these bytes are decoded from, or null for plain bytes.
    virtual const ContainerInfo* Container() const { return nullptr; }
};

}  // namespace pelta::image
