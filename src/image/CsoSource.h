#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/BlockCodecs.h"
#include "image/CompressedSource.h"
#include "image/Slices.h"

namespace pelta::image {

// CSO ("CISO") and ZSO ("ZISO"): a 24-byte header, the index right after it, then the blocks.
// Version 1 (and 0) blocks are raw deflate, flagged when stored uncompressed; version 2 blocks,
// the console's form, are flagged when compressed, each a little-endian u32 length and a raw
// LZ4 block of that length; ZSO is version 1's layout with raw LZ4 blocks.
inline constexpr int64_t kCsoHeaderSize = 24;
inline constexpr int64_t kCsoBlockSize = 2048;
inline constexpr int kCsoIndexShift = 2;
// A version 2 image is padded to a multiple of this, and split into parts of this many bytes
// (a multiple of it) when larger; the offsets run on across the parts.
inline constexpr int64_t kCsoFileAlignment = 0x400;
inline constexpr int64_t kCsoPartSize = 0xFFBF6000;

class CsoSource : public CompressedSource {
public:
    // Reads the index (in the first part) once and checks every entry: offsets increasing,
    // after the index and inside the parts. Throws pelta::DamagedImage naming the part (and
    // the block) for anything else, a missing part or one of another image included.
    static std::unique_ptr<CsoSource> Open(std::vector<Slice> slices);

protected:
    void DecodeBlock(int64_t block, std::span<std::byte> out) override;
    void FetchStored(int64_t first, int64_t end) override;

private:
    enum class Kind { Deflate, Lz4Console, Lz4 };

    CsoSource(SliceChain chain, Kind kind, int shift, int64_t plainSize, int64_t blockSize,
              std::vector<uint32_t> index, ContainerInfo info);

    int64_t Offset(int64_t i) const {
        return static_cast<int64_t>(m_index[static_cast<size_t>(i)] & 0x7FFFFFFFu) << m_shift;
    }
    bool Flagged(int64_t i) const { return (m_index[static_cast<size_t>(i)] & 0x80000000u) != 0; }
    void CheckIndex() const;
    [[noreturn]] void Damaged(int64_t at, const std::string& what) const;
    void DecodeStored(int64_t block, int64_t at, std::span<const std::byte> bytes,
                      std::span<std::byte> out);

    SliceChain m_chain;
    Kind m_kind;
    int m_shift = 0;
    std::vector<uint32_t> m_index;  // one entry a block and one for the end
    RawInflater m_inflater;
};

}  // namespace pelta::image
