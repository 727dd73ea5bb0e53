#include "image/DecodeAhead.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include "image/CompressedSource.h"

namespace pelta::image {

int DecodeAhead::DefaultThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int count = 1;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = CPU_COUNT(&cpus);
    return std::clamp(count - 1, 0, kMostThreads);
}

DecodeAhead::DecodeAhead(BlockDecoder& decoder, int64_t plainSize, int64_t blockSize, int threads,
                         int64_t chunkBytes, int64_t ringBytes)
    : m_decoder(decoder),
      m_plainSize(plainSize),
      m_blockSize(blockSize),
      // Whole blocks: a block larger than a chunk is a chunk of its own.
      m_chunkBytes(std::max<int64_t>(1, chunkBytes / blockSize) * blockSize),
      m_chunks((plainSize + m_chunkBytes - 1) / m_chunkBytes),
      m_threadCount(std::max(threads, 0)) {
    m_slots.resize(static_cast<size_t>(std::max<int64_t>(4, ringBytes / m_chunkBytes)));
}

DecodeAhead::~DecodeAhead() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

int64_t DecodeAhead::ChunkLength(int64_t chunk) const {
    return std::min(m_chunkBytes, m_plainSize - chunk * m_chunkBytes);
}

bool DecodeAhead::Covers(int64_t chunk) {
    const std::lock_guard lock(m_mutex);
    return m_active && chunk >= m_front && chunk < m_front + Ring();
}

bool DecodeAhead::Restart(int64_t chunk) {
    if (m_threadCount == 0 || chunk < 0 || chunk >= m_chunks) return false;
    {
        const std::lock_guard lock(m_mutex);
        m_active = true;
        m_front = chunk;
        m_issue = chunk;
    }
    m_work.notify_all();
    if (static_cast<int>(m_threads.size()) < m_threadCount) {
        try {
            while (static_cast<int>(m_threads.size()) < m_threadCount)
                m_threads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // The threads that did start carry on; none at all leaves the reading to the reader.
            if (m_threads.empty()) {
                const std::lock_guard lock(m_mutex);
                m_active = false;
                return false;
            }
        }
    }
    return true;
}

std::span<const std::byte> DecodeAhead::Take(int64_t chunk) {
    std::unique_lock lock(m_mutex);
    if (chunk > m_front) {
        m_front = chunk;
        // Idle threads are woken once a quarter of the ring is free, not for every chunk: each
        // wake costs the reader a system call, and a woken thread decodes a run of chunks.
        if (m_idle > 0 && m_front + Ring() - m_issue >= std::max<int64_t>(1, Ring() / 4))
            m_work.notify_all();
    }
    Slot& slot = SlotOf(chunk);
    auto done = [&] {
        return slot.Chunk == chunk && (slot.Is == State::Ready || slot.Is == State::Failed);
    };
    if (!done()) {
        m_awaited = chunk;
        m_ready.wait(lock, done);
        m_awaited = -1;
    }
    if (slot.Is == State::Failed) return {};
    // The slot stays this chunk's while the reader is in it: a thread takes a slot only for a
    // chunk a whole ring ahead of the reader's.
    return {slot.Bytes.data(), static_cast<size_t>(ChunkLength(chunk))};
}

int64_t DecodeAhead::Decoded() {
    const std::lock_guard lock(m_mutex);
    return m_decoded;
}

bool DecodeAhead::Issuable() {
    if (!m_active) return false;
    m_issue = std::max(m_issue, m_front);  // what the reader has passed is not wanted
    const int64_t end = std::min(m_chunks, m_front + Ring());
    while (m_issue < end) {
        const Slot& slot = SlotOf(m_issue);
        // Left from before a restart, or being decoded already: nothing to do for it.
        if (slot.Chunk == m_issue && slot.Is != State::Empty) {
            ++m_issue;
            continue;
        }
        // A thread still decoding an older chunk into the slot has it until it is done.
        return slot.Is != State::Decoding;
    }
    return false;
}

void DecodeAhead::Work() {
    DecodeScratch scratch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_work.wait(lock, [&] { return m_stopping || Issuable(); });
        --m_idle;
        if (m_stopping) return;
        const int64_t chunk = m_issue++;
        Slot& slot = SlotOf(chunk);
        slot.Chunk = chunk;
        slot.Is = State::Decoding;
        lock.unlock();
        const bool decoded = Decode(slot, chunk, scratch);
        lock.lock();
        slot.Is = decoded ? State::Ready : State::Failed;
        if (decoded) ++m_decoded;
        // This thread goes on to the next chunk itself; the reader is woken only for its own.
        if (chunk == m_awaited) m_ready.notify_one();
    }
}

bool DecodeAhead::Decode(Slot& slot, int64_t chunk, DecodeScratch& scratch) {
    try {
        slot.Bytes.resize(static_cast<size_t>(m_chunkBytes));
        const int64_t first = chunk * m_chunkBytes / m_blockSize;
        const int64_t end =
            (chunk * m_chunkBytes + ChunkLength(chunk) + m_blockSize - 1) / m_blockSize;
        for (int64_t block = first; block < end; ++block) {
            const int64_t at = (block - first) * m_blockSize;
            const int64_t length = std::min(m_blockSize, m_plainSize - block * m_blockSize);
            m_decoder.DecodeBlock(
                block, std::span<std::byte>(slot.Bytes.data() + at, static_cast<size_t>(length)),
                scratch);
        }
        return true;
    } catch (...) {
        // Damage, a failed read or no memory: the reader decodes the chunk itself and says why.
        return false;
    }
}

}  // namespace pelta::image
