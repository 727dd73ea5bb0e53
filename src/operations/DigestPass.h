#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "image/BlockSource.h"
#include "operations/Digests.h"

namespace pelta::operations {

// Where the digests of a pass are computed. One thread reads and computes them in turn;
// side by side, the reading thread only reads and each digest has a thread of its own, so a
// pass runs at the speed of its slowest digest (or of the disk) rather than of their sum.
enum class DigestThreads { Auto, One, SideBySide };

// The read of a pass: large blocks, few enough of them in flight to bound memory.
inline constexpr size_t kDigestBlock = size_t{8} << 20;
inline constexpr int kDigestRing = 6;

struct DigestOptions {
    // Auto: side by side when the range spans several blocks and the machine has the cores.
    DigestThreads Threads = DigestThreads::Auto;
    size_t BlockSize = kDigestBlock;
    bool Md5 = true;  // CRC32 and SHA-1 always
    // Bytes of the range read so far, and the range's length; called on the calling thread.
    std::function<void(int64_t done, int64_t total)> Progress;
    // Tested between blocks, on the calling thread: true ends the pass.
    std::function<bool()> Stop;
};

// The bytes a pass reads: [Begin, End) of the source. Its tail, [TailBegin, End), gets digests
// of its own from the same read (a partition inside the file that holds it).
struct DigestRange {
    int64_t Begin = 0;
    int64_t End = 0;
    int64_t TailBegin = 0;  // Begin: the tail is the whole range
};

struct PassDigests {
    Digests Whole;
    Digests Tail;
    // Bytes the source held of the range: less than its length when the source ends early,
    // and the digests are then those of the bytes read.
    int64_t Read = 0;
};

// Reads the range once, in order, and computes its digests and its tail's. std::nullopt when
// Stop asked for the end. Holds at most kDigestRing blocks of BlockSize bytes.
// Throws pelta::Error when the source cannot be read.
std::optional<PassDigests> DigestPass(image::BlockSource& source, const DigestRange& range,
                                      const DigestOptions& options);

}  // namespace pelta::operations
