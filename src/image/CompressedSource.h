#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "image/BlockCodecs.h"
#include "image/BlockSource.h"
#include "image/ContainerInfo.h"
#include "image/DecodeAhead.h"

namespace pelta::image {

// What one decoding of blocks keeps between blocks: a window of stored bytes, so that
// neighbouring blocks cost one read between them, and the deflate decoder's stream. Each
// thread that decodes has its own.
class DecodeScratch {
public:
    // size bytes of file at pos (fewer at its end). Valid until the next call.
    std::span<const std::byte> Stored(BlockSource& file, int64_t pos, size_t size);
    RawInflater& Inflater();

private:
    const BlockSource* m_windowFile = nullptr;
    int64_t m_windowPos = 0;
    std::vector<std::byte> m_window;
    std::unique_ptr<RawInflater> m_inflater;
};

// A format's side of a compressed image: its index, checked when it was read, and how one
// block is decoded.
class BlockDecoder {
public:
    virtual ~BlockDecoder() = default;

    // Decodes block into out, which is as long as the block's plain bytes (the block size, or
    // less for a short last block). Throws pelta::DamagedImage naming the file and the block
    // for a block that cannot be decoded to exactly that, and pelta::Error for a failed read.
    // Keeps nothing of its own between calls (all of it lives in scratch), so that several
    // threads may decode at once, each with its own scratch.
    virtual void DecodeBlock(int64_t block, std::span<std::byte> out, DecodeScratch& scratch) = 0;
    // Asks the system to fetch the stored bytes of blocks [first, end).
    virtual void FetchStored(int64_t /*first*/, int64_t /*end*/) {}
};

// The decompressed bytes of an image stored in blocks compressed one by one: random access
// through the index the format keeps, with a few decoded blocks kept for reads that take part
// of a block. Reads that go on one after another (a copy, a digest pass) are decoded ahead on
// threads of its own (see DecodeAhead); the files under it are then read from those threads
// too, so their ReadAt must keep no state (a file's and bytes in memory keep none). There is
// no descriptor to copy from (Fd() is -1) and nothing to tell of what is in memory, so copies
// read through ReadAt. Reads from several threads are taken one at a time.
class CompressedSource final : public BlockSource {
public:
    CompressedSource(std::unique_ptr<BlockDecoder> decoder, int64_t plainSize, int64_t blockSize,
                     ContainerInfo info);
    ~CompressedSource() override;

    int64_t Size() const override { return m_plainSize; }
    // Throws pelta::DamagedImage naming the file and the block for a block that cannot be
    // decoded to exactly its size, and pelta::Error for a failed read.
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override;
    void FetchAhead(int64_t pos, int64_t size) override;
    int Fd() const override { return -1; }
    const ContainerInfo* Container() const override { return &m_info; }

    int64_t BlockSize() const { return m_blockSize; }
    int64_t Blocks() const { return m_blocks; }
    // Threads decoding ahead (0: only what is read, on the reader's thread), and the sizes of
    // their chunks and ring; by default DecodeAhead::DefaultThreads() and its sizes.
    void SetDecodeAhead(int threads, int64_t chunkBytes = DecodeAhead::kChunkBytes,
                        int64_t ringBytes = DecodeAhead::kRingBytes);
    // Chunks decoded ahead so far (0 when no thread decodes ahead).
    int64_t ChunksDecodedAhead();

private:
    int64_t BlockLength(int64_t block) const;
    std::span<const std::byte> Cached(int64_t block);
    void ReadAhead(int64_t pos, std::span<std::byte> out);
    void ReadDirect(int64_t pos, std::span<std::byte> out);

    struct Slot {
        int64_t Block = -1;
        uint64_t Used = 0;
        std::vector<std::byte> Bytes;
    };

    std::unique_ptr<BlockDecoder> m_decoder;
    int64_t m_plainSize = 0;
    int64_t m_blockSize = 0;
    int64_t m_blocks = 0;
    ContainerInfo m_info;
    std::vector<Slot> m_slots;
    uint64_t m_clock = 0;
    std::mutex m_readMutex;
    DecodeScratch m_scratch;
    int64_t m_lastEnd = -1;    // where the last read ended
    int64_t m_sequential = 0;  // bytes read one after another up to there
    // Declared last, so that its threads end before anything they read goes.
    std::unique_ptr<DecodeAhead> m_ahead;
};

}  // namespace pelta::image
