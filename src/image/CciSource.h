#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/CompressedSource.h"
#include "image/Slices.h"

namespace pelta::image {

// CCI: "CCIM", then per file a 32-byte header, the blocks and their index after them. A split
// set is files of whole blocks, each with its own header and index, read one after another.
inline constexpr int64_t kCciHeaderSize = 32;
inline constexpr int64_t kCciBlockSize = 2048;
inline constexpr int kCciIndexAlignment = 2;
// A writer starts a new slice once the current one's data passes this, which keeps every
// slice (data, index and header) below the console's 4 GiB file limit.
inline constexpr int64_t kCciSliceLimit = 0xFF000000;

class CciSource : public CompressedSource {
public:
    // Reads each slice's header and index once and checks every entry: offsets increasing,
    // inside the file, the last one marking the end of the data before the index. Throws
    // pelta::DamagedImage naming the slice (and the block) for anything else.
    static std::unique_ptr<CciSource> Open(std::vector<Slice> slices);

protected:
    void DecodeBlock(int64_t block, std::span<std::byte> out) override;
    void FetchStored(int64_t first, int64_t end) override;

private:
    struct Part {
        Slice File;
        int64_t FirstBlock = 0;
        int64_t Blocks = 0;
        int Alignment = 0;
        std::vector<uint32_t> Index;  // Blocks + 1 entries

        int64_t Offset(int64_t i) const {
            return static_cast<int64_t>(Index[static_cast<size_t>(i)] & 0x7FFFFFFFu) << Alignment;
        }
        bool Flagged(int64_t i) const { return (Index[static_cast<size_t>(i)] & 0x80000000u) != 0; }
    };

    CciSource(std::vector<Part> parts, int64_t plainSize, ContainerInfo info);
    const Part& PartOf(int64_t block) const;

    std::vector<Part> m_parts;
};

}  // namespace pelta::image
