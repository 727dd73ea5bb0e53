/*
 * Turns a set of slices into one readable image of 2048-byte blocks stored raw or as LZ4. Opening
 * reads and checks each slice's header and index in order, numbers the blocks on from one slice to
 * the next, and hands the resulting parts to the decoder inside a CompressedSource. A later read
 * finds the part that holds the block, takes the stored length from two neighbouring index entries
 * and decodes into the caller's buffer. Decoding does not check offsets again, so it depends on
 * the checks made at opening.
 */
#include "image/CciSource.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/Error.h"
#include "image/BlockCodecs.h"
#include "image/DiskLayout.h"

namespace pelta::image {

namespace {

// A slice before the last ends once its data passes the slice limit; one that stops well
// short of it was not cut from the same image as the slices after it.
constexpr int64_t kLeastInnerSliceData = kCciSliceLimit - (int64_t{16} << 20);
// A compressed block is shorter than the block; a longer stored block is taken as damage
// before its bytes are read.
constexpr int64_t kLongestStoredBlock = 2 * kCciBlockSize;
// An index entry has 31 offset bits, so even shifted by 20 an offset stays below 2^51 and fits
// int64_t.
constexpr int kLargestAlignment = 20;

// Does not return, so the checks and switch cases that call it need no return or break after it.
[[noreturn]] void Damaged(const Slice& slice, const std::string& what) {
    throw DamagedImage(fmt::format("damaged image: {}: {}", slice.Name.string(), what));
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t LoadLe64(const std::byte* p) {
    return LoadLe32(p) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

// One slice: its file and its index.
struct Part {
    Slice File;
    // Number of this part's first block within the whole image; positions in Index count from
    // here.
    int64_t FirstBlock = 0;
    int64_t Blocks = 0;
    int Alignment = 0;
    std::vector<uint32_t> Index;  // Blocks + 1 entries

    // Where block i of this part starts in its file, with i counted from the part's start. The top
    // bit is a flag and is masked off: with Alignment 2, entry 0x80000010 gives 0x10 << 2, byte
    // 64. Passing i equal to Blocks gives the end of the last block.
    int64_t Offset(int64_t i) const {
        return static_cast<int64_t>(Index[static_cast<size_t>(i)] & 0x7FFFFFFFu) << Alignment;
    }
    bool Flagged(int64_t i) const { return (Index[static_cast<size_t>(i)] & 0x80000000u) != 0; }
};

// A split set is files of whole blocks, each with its own header and index, read one after
// another.
class CciBlocks final : public BlockDecoder {
public:
    explicit CciBlocks(std::vector<Part> parts) : m_parts(std::move(parts)) {}

    void DecodeBlock(int64_t block, std::span<std::byte> out, DecodeScratch& scratch) override;
    void FetchStored(int64_t first, int64_t end) override;

private:
    // The block must lie within the image; the result is not checked.
    const Part& PartOf(int64_t block) const;

    // In image order with FirstBlock rising, which the search in PartOf needs. Decoding only reads
    // it, so several threads may share it.
    std::vector<Part> m_parts;
};

}  // namespace

std::unique_ptr<CompressedSource> OpenCciSource(std::vector<Slice> slices) {
    RefuseEmptySlices(slices);
    ContainerInfo info;
    info.Format = "cci";
    std::vector<Part> parts;
    int64_t plainSize = 0;
    for (Slice& slice : slices) {
        info.Slices.push_back(slice.Name);
        const int64_t fileSize = slice.Source->Size();
        info.StoredBytes += fileSize;
        std::array<std::byte, kCciHeaderSize> header{};
        if (fileSize < kCciHeaderSize ||
            slice.Source->ReadAt(0, header) != static_cast<size_t>(kCciHeaderSize))
            Damaged(slice, fmt::format("the file ({} bytes) is cut short in its {}-byte header",
                                       fileSize, kCciHeaderSize));
        if (std::memcmp(header.data(), "CCIM", 4) != 0)
            Damaged(slice,
                    "the slice does not start with \"CCIM\": it is not a slice of this image");
        const uint32_t headerSize = LoadLe32(&header[4]);
        const uint64_t size = LoadLe64(&header[8]);
        const uint64_t indexOffset = LoadLe64(&header[16]);
        const uint32_t blockSize = LoadLe32(&header[24]);
        const int version = std::to_integer<int>(header[28]);
        const int alignment = std::to_integer<int>(header[29]);
        if (version != 1) Damaged(slice, fmt::format("the header's version is {}, not 1", version));
        // Whole blocks are required of every slice, so the next slice starts on a block boundary
        // and no block of the image is short. The alignment limit keeps the shift in Part::Offset
        // in range.
        if (headerSize != kCciHeaderSize || blockSize != kCciBlockSize ||
            size % kCciBlockSize != 0 || alignment > kLargestAlignment)
            Damaged(slice, fmt::format("the header's sizes disagree (header {} bytes, blocks of {} "
                                       "bytes, {} bytes in all, index alignment {})",
                                       headerSize, blockSize, size, alignment));
        const uint64_t blocks = size / kCciBlockSize;
        // The index holds blocks + 1 entries after the data: check that much is there before
        // anything is sized by it.
        const uint64_t room = indexOffset < static_cast<uint64_t>(fileSize)
                                  ? (static_cast<uint64_t>(fileSize) - indexOffset) / 4
                                  : 0;
        // Room is counted in entries by division, so a huge size in the header cannot overflow a
        // product. Past this check, blocks + 1 is at most a quarter of the file's size, which
        // bounds the allocations below, and indexOffset fits int64_t.
        if (indexOffset < kCciHeaderSize || room < blocks + 1)
            Damaged(slice,
                    fmt::format("the index of {} entries at byte {} runs past the end of the "
                                "file ({} bytes): the entry of block {} is missing",
                                blocks + 1, indexOffset, fileSize, std::min(room, blocks)));

        Part part;
        // Exact, as the slices before add up to whole blocks: after one slice of 4096 bytes, this
        // part starts at block 2.
        part.FirstBlock = plainSize / kCciBlockSize;
        part.Blocks = static_cast<int64_t>(blocks);
        part.Alignment = alignment;
        std::vector<std::byte> raw(static_cast<size_t>(blocks + 1) * 4);
        if (slice.Source->ReadAt(static_cast<int64_t>(indexOffset), raw) != raw.size())
            Damaged(slice, "the index is cut short");
        part.Index.resize(static_cast<size_t>(blocks + 1));
        for (size_t i = 0; i < part.Index.size(); ++i) part.Index[i] = LoadLe32(&raw[i * 4]);

        int64_t previous = kCciHeaderSize;
        // Runs to Blocks inclusive, because the last entry marks where the data ends.
        for (int64_t i = 0; i <= part.Blocks; ++i) {
            const int64_t at = part.Offset(i);
            const std::string which = i == part.Blocks
                                          ? fmt::format("the end of block {}", i - 1)
                                          : fmt::format("block {}", part.FirstBlock + i);
            if (i == 0 && at < kCciHeaderSize)
                Damaged(slice,
                        fmt::format("the index puts {} at byte {}, inside the header", which, at));
            // Equal offsets are refused too, so each block takes at least one stored byte and a
            // length taken from two entries is positive.
            if (i > 0 && at <= previous)
                Damaged(slice, fmt::format("the index puts {} at byte {}, not after block {} at "
                                           "byte {}",
                                           which, at, part.FirstBlock + i - 1, previous));
            if (at > static_cast<int64_t>(indexOffset))
                Damaged(slice, fmt::format("the index puts {} at byte {}, past the end of the data "
                                           "(the index at byte {})",
                                           which, at, indexOffset));
            previous = at;
        }
        plainSize += static_cast<int64_t>(size);
        // The slice is moved from here, so it comes after the last check that names it; later
        // checks use the part's File.
        part.File = std::move(slice);
        parts.push_back(std::move(part));
    }
    // The last slice is left out, since an image may end anywhere. An inner one must hold at least
    // 0xFE000000 bytes up to the end of its data, 16 MiB below the limit.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int64_t dataEnd = parts[i].Offset(parts[i].Blocks);
        if (dataEnd < kLeastInnerSliceData)
            Damaged(parts[i + 1].File,
                    fmt::format("the slice before it ends its data at byte {}, far short of where "
                                "a slice is cut ({}): the slices are not of one image",
                                dataEnd, kCciSliceLimit));
    }
    info.PlainBytes = plainSize;
    return std::make_unique<CompressedSource>(std::make_unique<CciBlocks>(std::move(parts)),
                                              plainSize, kCciBlockSize, std::move(info));
}

const Part& CciBlocks::PartOf(int64_t block) const {
    // Finds the first part starting after the block and steps back one. With parts starting at
    // blocks 0 and 3, block 2 gives the first and block 3 the second. The first part starts at 0,
    // so there is one to step back to.
    const auto after =
        std::upper_bound(m_parts.begin(), m_parts.end(), block,
                         [](int64_t b, const Part& part) { return b < part.FirstBlock; });
    return *(after - 1);
}

void CciBlocks::DecodeBlock(int64_t block, std::span<std::byte> out, DecodeScratch& scratch) {
    const Part& part = PartOf(block);
    const int64_t i = block - part.FirstBlock;
    const int64_t at = part.Offset(i);
    // The distance to the next entry, so it includes any padding; the extra last entry serves the
    // part's final block.
    const int64_t stored = part.Offset(i + 1) - at;
    const Slice& file = part.File;
    // Raw when unflagged and a whole block long; every other block is compressed.
    if (!part.Flagged(i) && stored == kCciBlockSize) {
        const std::span<const std::byte> bytes = scratch.Stored(*file.Source, at, out.size());
        if (bytes.size() != out.size())
            Damaged(file, fmt::format("block {} at byte {} is cut short", block, at));
        std::memcpy(out.data(), bytes.data(), out.size());
        return;
    }
    // The least a compressed block can take is its padding count and one byte of data.
    if (stored < 2 || stored > kLongestStoredBlock)
        Damaged(file, fmt::format("block {} at byte {} takes {} bytes, which no compressed block "
                                  "does",
                                  block, at, stored));
    const std::span<const std::byte> bytes =
        scratch.Stored(*file.Source, at, static_cast<size_t>(stored));
    if (bytes.size() != static_cast<size_t>(stored))
        Damaged(file, fmt::format("block {} at byte {} is cut short", block, at));
    // One byte counts the zero bytes after the LZ4 data that round the block up to 4 bytes.
    const int64_t padding = std::to_integer<int64_t>(bytes[0]);
    // Must come before the subtraction below, which would otherwise leave no data or wrap to a
    // huge length. For 100 stored bytes with a count of 3, the LZ4 data is the 96 bytes from byte
    // 1.
    if (1 + padding >= stored)
        Damaged(file, fmt::format("block {} at byte {} is padded by {} of its {} bytes", block, at,
                                  padding, stored));
    const auto payload = bytes.subspan(1, static_cast<size_t>(stored - 1 - padding));
    // The decoder needs the exact compressed length, which is why the padding is cut off first.
    switch (DecodeLz4Block(payload, out)) {
        case Decoded::Exact:
            return;
        case Decoded::Fewer:
            Damaged(file, fmt::format("block {} at byte {} decodes to fewer than {} bytes", block,
                                      at, out.size()));
        case Decoded::More:
            Damaged(file, fmt::format("block {} at byte {} decodes to more than {} bytes", block,
                                      at, out.size()));
        case Decoded::Broken:
            break;
    }
    Damaged(file, fmt::format("block {} at byte {} is not valid LZ4 data", block, at));
}

// Cuts the range to each part and asks for one run per part, as a part's blocks lie back to back.
// With parts of 3 and 5 blocks, [2, 5) becomes block 2 of the first and blocks 0 and 1 of the
// second.
void CciBlocks::FetchStored(int64_t first, int64_t end) {
    for (const Part& part : m_parts) {
        const int64_t from = std::max(first, part.FirstBlock);
        const int64_t to = std::min(end, part.FirstBlock + part.Blocks);
        // Skips parts outside the range before their index is used with positions it does not
        // have.
        if (from >= to) continue;
        const int64_t at = part.Offset(from - part.FirstBlock);
        part.File.Source->FetchAhead(at, part.Offset(to - part.FirstBlock) - at);
    }
}

}  // namespace pelta::image
