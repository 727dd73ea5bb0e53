/*
 * Opens a CSO or ZSO image and decodes its blocks on demand. OpenCsoSource reads the header and
 * index from the first slice, joins the slices into one run of bytes, has CheckIndex prove the
 * offsets, and only then hands the decoder to a CompressedSource. DecodeBlock relies on that
 * check: it takes a block's stored range from two neighbouring index entries, then copies the
 * bytes or passes them to DecodeStored. Neither changes a member of the decoder; buffers and
 * inflate state live in the caller's DecodeScratch, so each thread needs its own. Everything found
 * wrong with the image ends in a DamagedImage naming a slice.
 */
#include "image/CsoSource.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/Error.h"
#include "image/BlockCodecs.h"
#include "image/DiskLayout.h"

namespace pelta::image {

namespace {

constexpr int64_t kSmallestBlock = 512;
constexpr int64_t kLargestBlock = int64_t{1} << 20;
// With this limit a 31-bit index entry shifted left stays below 2^51, so offsets cannot overflow
// int64_t.
constexpr int kLargestShift = 20;

// The high word is widened before the shift; shifting it by 32 as a 32-bit value would be
// undefined.
uint64_t LoadLe64(const std::byte* p) {
    return LoadLe32(p) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

[[noreturn]] void DamagedSlice(const Slice& slice, const std::string& what) {
    throw DamagedImage(fmt::format("damaged image: {}: {}", slice.Name.string(), what));
}

// The kind settles three things together: what an index entry's top bit means, whether a block
// starts with its own length, and which decoder runs.
enum class Kind { Deflate, Lz4Console, Lz4 };

// The index and the parts, one run of bytes: a split image's offsets run on across them.
class CsoBlocks final : public BlockDecoder {
public:
    CsoBlocks(SliceChain chain, Kind kind, int shift, int64_t blockSize,
              std::vector<uint32_t> index)
        : m_chain(std::move(chain)),
          m_kind(kind),
          m_shift(shift),
          m_blockSize(blockSize),
          m_blocks(static_cast<int64_t>(index.size()) - 1),
          m_index(std::move(index)) {}

    void CheckIndex() const;

    void DecodeBlock(int64_t block, std::span<std::byte> out, DecodeScratch& scratch) override;
    void FetchStored(int64_t first, int64_t end) override;

private:
    // The top bit is a flag and is masked off; the other 31 bits count units of 1 << m_shift
    // bytes. With a shift of 2, entry 0x80000010 gives 0x10 << 2 = byte 64.
    int64_t Offset(int64_t i) const {
        return static_cast<int64_t>(m_index[static_cast<size_t>(i)] & 0x7FFFFFFFu) << m_shift;
    }
    // The raw bit only: DecodeBlock interprets it, since it means "compressed" for Lz4Console and
    // "uncompressed" for the other kinds.
    bool Flagged(int64_t i) const { return (m_index[static_cast<size_t>(i)] & 0x80000000u) != 0; }
    [[noreturn]] void Damaged(int64_t at, const std::string& what) const;
    void DecodeStored(int64_t block, int64_t at, std::span<const std::byte> bytes,
                      std::span<std::byte> out, DecodeScratch& scratch) const;

    SliceChain m_chain;
    Kind m_kind;
    int m_shift = 0;
    // Plain bytes in a full block. The last block may hold fewer, so the length wanted is taken
    // from the size of out.
    int64_t m_blockSize = 0;
    // Must stay declared before m_index: members are initialised in declaration order, and this
    // one reads index.size() before the vector is moved away.
    int64_t m_blocks = 0;
    std::vector<uint32_t> m_index;  // one entry a block and one for the end
};

}  // namespace

std::unique_ptr<CompressedSource> OpenCsoSource(std::vector<Slice> slices) {
    RefuseEmptySlices(slices);
    const Slice& first = slices.front();
    std::array<std::byte, kCsoHeaderSize> header{};
    const int64_t firstSize = first.Source->Size();
    if (firstSize < kCsoHeaderSize ||
        first.Source->ReadAt(0, header) != static_cast<size_t>(kCsoHeaderSize))
        DamagedSlice(first, fmt::format("the file ({} bytes) is cut short in its {}-byte header",
                                        firstSize, kCsoHeaderSize));
    // Anything other than ZISO is handled as CSO, where the version byte then chooses between
    // deflate and LZ4.
    const bool zso = std::memcmp(header.data(), "ZISO", 4) == 0;
    const uint32_t headerSize = LoadLe32(&header[4]);
    const uint64_t size = LoadLe64(&header[8]);
    const uint32_t blockSize = LoadLe32(&header[16]);
    const int version = std::to_integer<int>(header[20]);
    const int shift = std::to_integer<int>(header[21]);

    Kind kind = Kind::Deflate;
    if (zso) {
        kind = Kind::Lz4;
    } else if (version == 2) {
        kind = Kind::Lz4Console;
    } else if (version > 2) {
        DamagedSlice(first, fmt::format("the header's version is {}, not 1 or 2", version));
    }
    // Version 1 writers left the header's own size unreliable; the others keep it.
    const bool sizeKept = kind != Kind::Deflate;
    // Block sizes must be powers of two from 512 bytes to 1 MiB. Capping size at 2^62 keeps the
    // rounding up below from wrapping and lets size be cast to int64_t.
    if ((sizeKept && headerSize != kCsoHeaderSize) || blockSize < kSmallestBlock ||
        blockSize > kLargestBlock || (blockSize & (blockSize - 1)) != 0 || shift > kLargestShift ||
        size > (uint64_t{1} << 62))
        DamagedSlice(first, fmt::format("the header's sizes disagree (header {} bytes, blocks of "
                                        "{} bytes, {} bytes in all, index shift {})",
                                        headerSize, blockSize, size, shift));
    // Rounds up, so a partial last block counts: 5000 bytes in blocks of 2048 make 3 blocks and
    // need 4 index entries.
    const uint64_t blocks = (size + blockSize - 1) / blockSize;
    // How many whole 4-byte entries fit after the header. When too few do, this is also the number
    // of the first entry that is missing. Comparing before the vectors are allocated keeps a false
    // size in the header from asking for more memory than the file could fill.
    const uint64_t room = static_cast<uint64_t>(firstSize - kCsoHeaderSize) / 4;
    if (room < blocks + 1)
        DamagedSlice(first, fmt::format("the index of {} entries runs past the end of the file "
                                        "({} bytes): the entry of block {} is missing",
                                        blocks + 1, firstSize, room));

    std::vector<std::byte> raw(static_cast<size_t>(blocks + 1) * 4);
    if (first.Source->ReadAt(kCsoHeaderSize, raw) != raw.size())
        DamagedSlice(first, "the index is cut short");
    std::vector<uint32_t> index(static_cast<size_t>(blocks + 1));
    for (size_t i = 0; i < index.size(); ++i) index[i] = LoadLe32(&raw[i * 4]);
    raw = {};

    ContainerInfo info;
    info.Format = zso ? "zso" : "cso";
    // Version 0 is reported as 1, as both are read the same way; for ZSO the version byte is not
    // consulted.
    info.Version = zso ? 1 : std::max(version, 1);
    info.PlainBytes = static_cast<int64_t>(size);
    for (const Slice& slice : slices) info.Slices.push_back(slice.Name);
    // The names are collected above because this moves the slices out; first refers into them and
    // is not used from here on.
    SliceChain chain(std::move(slices));
    info.StoredBytes = chain.Size();

    auto decoder =
        std::make_unique<CsoBlocks>(std::move(chain), kind, shift, blockSize, std::move(index));
    // Must come before the decoder is handed on, since DecodeBlock subtracts neighbouring offsets
    // without checking their order.
    decoder->CheckIndex();
    return std::make_unique<CompressedSource>(std::move(decoder), static_cast<int64_t>(size),
                                              blockSize, std::move(info));
}

// Walks every entry, the end entry included, then compares the sizes of the parts. It looks at
// offsets only; whether a block's bytes are valid shows when it is decoded.
void CsoBlocks::CheckIndex() const {
    const auto& parts = m_chain.Slices();
    const int64_t dataStart = kCsoHeaderSize + static_cast<int64_t>(m_index.size()) * 4;
    int64_t previous = 0;
    for (int64_t i = 0; i <= m_blocks; ++i) {
        const int64_t at = Offset(i);
        const std::string which =
            i == m_blocks ? fmt::format("the end of block {}", i - 1) : fmt::format("block {}", i);
        // Checking the first entry is enough, as the rest must increase from it. With 4 entries
        // the data can start no earlier than 24 + 16 = byte 40.
        if (i == 0 && at < dataStart)
            DamagedSlice(parts.front(),
                         fmt::format("the header's sizes disagree: its index of {} entries ends at "
                                     "byte {}, past {} at byte {}",
                                     m_index.size(), dataStart, which, at));
        // Equal offsets are refused too, so each block has at least one stored byte.
        if (i > 0 && at <= previous)
            DamagedSlice(parts.front(), fmt::format("the index puts {} at byte {}, not after block "
                                                    "{} at byte {}",
                                                    which, at, i - 1, previous));
        // An offset equal to the total size passes, because the end entry may point just past the
        // last byte.
        if (at > m_chain.Size()) {
            // When the file names follow the pattern for parts, the likelier cause is an absent
            // part, so the message names the one after the last given. Otherwise the file itself
            // is reported as too short.
            if (parts.size() > 1 || ParseSliceName(parts.front().Name)) {
                const std::optional<SliceName> name = ParseSliceName(parts.back().Name);
                if (name)
                    throw DamagedImage(fmt::format(
                        "damaged image: {}: the index puts {} at byte {}, past the end of the "
                        "parts ({} bytes): the part {} is missing",
                        parts.front().Name.string(), which, at, m_chain.Size(),
                        NameOfSlice(*name, name->Number + 1).string()));
            }
            DamagedSlice(parts.front(), fmt::format("the index puts {} at byte {}, past the end of "
                                                    "the file ({} bytes)",
                                                    which, at, m_chain.Size()));
        }
        previous = at;
    }
    // Every part but the last is cut at the same size; the last one holds the end of the data.
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].Source->Size() != parts.front().Source->Size())
            DamagedSlice(parts[i],
                         fmt::format("the part holds {} bytes where the first holds {}: "
                                     "the parts are not of one image",
                                     parts[i].Source->Size(), parts.front().Source->Size()));
    }
    if (parts.size() > 1) {
        const size_t last = parts.size() - 1;
        const int64_t end = Offset(m_blocks);
        // The end may be rounded down by the index's shift (the last block running past it),
        // and the padding to 0x400 bytes may spill into one more part.
        const int64_t reach = (end + (int64_t{1} << m_shift) + kCsoFileAlignment - 1) /
                              kCsoFileAlignment * kCsoFileAlignment;
        if (parts[last].Source->Size() > parts.front().Source->Size() ||
            m_chain.Start(last) >= reach)
            DamagedSlice(parts[last], fmt::format("the part lies past the end of the image's data "
                                                  "(byte {}): it is not of this image",
                                                  end));
    }
}

// Callers pass the block's start, so a block that crosses into the next part is reported under the
// part it begins in.
void CsoBlocks::Damaged(int64_t at, const std::string& what) const {
    const Slice& part = m_chain.Slices()[m_chain.SliceAt(at)];
    DamagedSlice(part, what);
}

// out must be exactly the block's plain length, which is shorter than m_blockSize for a partial
// last block.
void CsoBlocks::DecodeBlock(int64_t block, std::span<std::byte> out, DecodeScratch& scratch) {
    const int64_t at = Offset(block);
    const bool last = block + 1 == m_blocks;
    // The final entry may be rounded down to the index's shift, so the last block may run up
    // to the end of the parts.
    const int64_t limit = last ? m_chain.Size() : Offset(block + 1);
    const int64_t room = limit - at;
    const size_t length = out.size();
    auto storedBytes = [&](int64_t from, int64_t size) {
        const std::span<const std::byte> bytes =
            scratch.Stored(m_chain, from, static_cast<size_t>(size));
        if (bytes.size() != static_cast<size_t>(size))
            Damaged(at, fmt::format("block {} at byte {} is cut short", block, at));
        return bytes;
    };

    // Version 2 sets the flag on compressed blocks, the other kinds on uncompressed ones.
    const bool compressed = m_kind == Kind::Lz4Console ? Flagged(block) : !Flagged(block);
    if (!compressed) {
        // More room than needed is fine, as padding may follow; only the first length bytes are
        // copied.
        if (room < static_cast<int64_t>(length))
            Damaged(at, fmt::format("block {} at byte {} is stored uncompressed in {} bytes, fewer "
                                    "than its {}",
                                    block, at, room, length));
        const std::span<const std::byte> bytes = storedBytes(at, static_cast<int64_t>(length));
        std::memcpy(out.data(), bytes.data(), length);
        return;
    }
    if (m_kind == Kind::Lz4Console) {
        // The length comes from the block itself, never from the next entry alone.
        if (room < 5)
            Damaged(at, fmt::format("block {} at byte {} has no room for its length", block, at));
        // The value is copied out before storedBytes is called again, so the first span need not
        // outlive the second read.
        const uint32_t prefix = LoadLe32(storedBytes(at, 4).data());
        const int64_t payload = prefix & 0x7FFFFFFFu;
        if (payload == 0 || 4 + payload > room)
            Damaged(at, fmt::format("block {} at byte {} says it holds {} bytes, more than the {} "
                                    "up to {}",
                                    block, at, payload, room - 4,
                                    last ? "the end of the parts" : "the next block"));
        // For the last block, room reaches to the end of the parts and may be large, so the
        // claimed length gets a limit of its own: 4160 bytes for blocks of 2048.
        if (payload > 2 * m_blockSize + 64)
            Damaged(at, fmt::format("block {} at byte {} says it holds {} bytes, more than any "
                                    "block of {} bytes",
                                    block, at, payload, m_blockSize));
        const std::span<const std::byte> bytes = storedBytes(at + 4, payload);
        if ((prefix & 0x80000000u) != 0) {
            // LZ4's own mark for bytes it left uncompressed.
            if (payload != static_cast<int64_t>(length))
                Damaged(at, fmt::format("block {} at byte {} holds {} plain bytes, not {}", block,
                                        at, payload, length));
            std::memcpy(out.data(), bytes.data(), length);
            return;
        }
        DecodeStored(block, at, bytes, out, scratch);
        return;
    }
    // Deflate and ZSO blocks end where their data ends; what follows up to the next block is
    // padding. Beyond twice a block no compressed block reaches.
    const int64_t take = std::min(room, 2 * m_blockSize + 64);
    if (take <= 0) Damaged(at, fmt::format("block {} at byte {} holds no bytes", block, at));
    DecodeStored(block, at, storedBytes(at, take), out, scratch);
}

// Decodes into out and accepts only a result that fills it exactly, apart from the short last
// block handled below.
void CsoBlocks::DecodeStored(int64_t block, int64_t at, std::span<const std::byte> bytes,
                             std::span<std::byte> out, DecodeScratch& scratch) const {
    auto decode = [&](std::span<std::byte> into) {
        switch (m_kind) {
            case Kind::Deflate:
                return scratch.Inflater().Decode(bytes, into);
            case Kind::Lz4Console:
                return DecodeLz4Block(bytes, into);
            case Kind::Lz4:
                break;
        }
        // A ZSO block may carry padding after its data, unlike a version 2 block, whose span was
        // cut to its stated length.
        return DecodeLz4BlockPadded(bytes, into);
    };
    Decoded result = decode(out);
    // In a 5000-byte image with 2048-byte blocks the last one has 904 plain bytes. If it was
    // compressed as 2048, the first attempt reports More, the second fills whole exactly, and the
    // first 904 bytes are kept.
    if (result == Decoded::More && out.size() < static_cast<size_t>(m_blockSize)) {
        // A short last block may have been compressed as a whole block.
        std::vector<std::byte> whole(static_cast<size_t>(m_blockSize));
        if (decode(whole) == Decoded::Exact) {
            std::memcpy(out.data(), whole.data(), out.size());
            return;
        }
    }
    // result is still that of the first attempt, so a failed retry is reported as too many bytes
    // for out.
    switch (result) {
        case Decoded::Exact:
            return;
        case Decoded::Fewer:
            Damaged(at, fmt::format("block {} at byte {} decodes to fewer than {} bytes", block, at,
                                    out.size()));
        case Decoded::More:
            Damaged(at, fmt::format("block {} at byte {} decodes to more than {} bytes", block, at,
                                    out.size()));
        case Decoded::Broken:
            break;
    }
    Damaged(at, fmt::format("block {} at byte {} is not valid {} data", block, at,
                            m_kind == Kind::Deflate ? "deflate" : "LZ4"));
}

void CsoBlocks::FetchStored(int64_t first, int64_t end) {
    const int64_t from = Offset(first);
    // end is exclusive and may exceed the block count; it is clamped because the entry at m_blocks
    // is the last one in the index. first is not clamped and must be within it.
    m_chain.FetchAhead(from, Offset(std::min(end, m_blocks)) - from);
}

}  // namespace pelta::image
