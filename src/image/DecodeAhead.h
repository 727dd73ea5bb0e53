#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace pelta::image {

class BlockDecoder;
class DecodeScratch;

// Decodes the blocks of a compressed image ahead of a reader that goes through them in order,
// on threads of its own: a ring of chunks (runs of whole blocks) from the one the reader is
// in, each decoded by whichever thread is free, so that a copy spends its time writing rather
// than decoding. Memory is bounded by the ring (kRingBytes) and a window of stored bytes a
// thread. Used by one reader at a time (the compressed source serialises its reads).
class DecodeAhead {
public:
    // The decoded bytes a chunk holds, and all the chunks together at most.
    static constexpr int64_t kChunkBytes = int64_t{256} << 10;
    static constexpr int64_t kRingBytes = int64_t{16} << 20;
    static constexpr int kMostThreads = 4;

    // One fewer than the cores this process may run on, at most kMostThreads: the reader's
    // own thread keeps a core. 0 on a single core, where threads would only take turns.
    static int DefaultThreads();

    // decoder must outlive this; its DecodeBlock is called from the threads, each with a
    // scratch of its own. No thread starts before the first Restart. Chunks hold whole blocks
    // (one at least), the ring four chunks at least.
    DecodeAhead(BlockDecoder& decoder, int64_t plainSize, int64_t blockSize, int threads,
                int64_t chunkBytes = kChunkBytes, int64_t ringBytes = kRingBytes);
    // Waits for the chunks being decoded (one a thread at most), then ends the threads.
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    int64_t ChunkBytes() const { return m_chunkBytes; }
    // Whether chunk lies in the ring as it stands (decoded, being decoded or about to be).
    bool Covers(int64_t chunk);
    // Moves the ring to start at chunk, dropping what lies elsewhere. False when the threads
    // cannot be started (the reader then decodes for itself).
    bool Restart(int64_t chunk);
    // The decoded bytes of chunk, which lies at or after the chunk last taken and in the ring
    // once the ring has moved up to it, waiting for them as needed; chunks before it are let
    // go, and the ring goes on as far ahead of it. Valid until the next call. Empty when the
    // chunk could not be decoded: the reader then decodes it for itself, and meets the damage
    // or the read error in its own words.
    std::span<const std::byte> Take(int64_t chunk);
    // Chunks the threads have decoded so far.
    int64_t Decoded();

private:
    enum class State { Empty, Decoding, Ready, Failed };
    struct Slot {
        int64_t Chunk = -1;
        State Is = State::Empty;
        std::vector<std::byte> Bytes;
    };

    Slot& SlotOf(int64_t chunk) { return m_slots[static_cast<size_t>(chunk % Ring())]; }
    int64_t Ring() const { return static_cast<int64_t>(m_slots.size()); }
    int64_t ChunkLength(int64_t chunk) const;
    // Whether a thread can start on m_issue, passing over the chunks that are there already.
    bool Issuable();
    void Work();
    bool Decode(Slot& slot, int64_t chunk, DecodeScratch& scratch);

    BlockDecoder& m_decoder;
    const int64_t m_plainSize;
    const int64_t m_blockSize;
    const int64_t m_chunkBytes;
    const int64_t m_chunks;
    const int m_threadCount;

    std::mutex m_mutex;
    // Threads wait for a chunk to start on, the reader for the chunk it is in: each is woken
    // only for what it waits for.
    std::condition_variable m_work;
    std::condition_variable m_ready;
    int64_t m_awaited = -1;  // the chunk the reader waits for, or -1
    int m_idle = 0;          // threads waiting for a chunk to start on
    int64_t m_decoded = 0;
    bool m_active = false;
    bool m_stopping = false;
    int64_t m_front = 0;  // the chunk the reader is in; the ring is [m_front, m_front + Ring())
    int64_t m_issue = 0;  // the next chunk a thread starts on
    std::vector<Slot> m_slots;
    std::vector<std::thread> m_threads;
};

}  // namespace pelta::image
