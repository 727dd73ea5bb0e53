#include "image/CompressedSource.h"

#include <algorithm>
#include <cstring>

#include "image/DecodeAhead.h"

namespace pelta::image {

namespace {

// Decoded blocks kept for reads of part of a block: enough for the tables and files a walk
// reads around one place, a few hundred KiB whatever the block size.
constexpr int64_t kCacheBytes = int64_t{512} << 10;
constexpr size_t kLeastSlots = 4;
// Stored bytes read at once: a run of neighbouring blocks costs one read.
constexpr size_t kWindowBytes = size_t{256} << 10;
// A read that starts at most this far after the last one ended carries on from it (files lie
// on sector boundaries, a table between two files is short).
constexpr int64_t kSequentialGap = int64_t{64} << 10;

}  // namespace

CompressedSource::CompressedSource(std::unique_ptr<BlockDecoder> decoder, int64_t plainSize,
                                   int64_t blockSize, ContainerInfo info)
    : m_decoder(std::move(decoder)),
      m_plainSize(plainSize),
      m_blockSize(blockSize),
      m_blocks(blockSize > 0 ? (plainSize + blockSize - 1) / blockSize : 0),
      m_info(std::move(info)) {
    m_slots.resize(std::max<size_t>(kLeastSlots, static_cast<size_t>(kCacheBytes / blockSize)));
    SetDecodeAhead(DecodeAhead::DefaultThreads());
}

CompressedSource::~CompressedSource() = default;

void CompressedSource::SetDecodeAhead(int threads, int64_t chunkBytes, int64_t ringBytes) {
    const std::lock_guard lock(m_readMutex);
    m_ahead.reset();
    if (threads > 0)
        m_ahead = std::make_unique<DecodeAhead>(*m_decoder, m_plainSize, m_blockSize, threads,
                                                chunkBytes, ringBytes);
}

int64_t CompressedSource::BlockLength(int64_t block) const {
    return std::min(m_blockSize, m_plainSize - block * m_blockSize);
}

std::span<const std::byte> CompressedSource::Cached(int64_t block) {
    Slot* oldest = &m_slots.front();
    for (Slot& slot : m_slots) {
        if (slot.Block == block) {
            slot.Used = ++m_clock;
            return {slot.Bytes.data(), static_cast<size_t>(BlockLength(block))};
        }
        if (slot.Used < oldest->Used) oldest = &slot;
    }
    oldest->Block = -1;  // until it holds the block whole
    oldest->Bytes.resize(static_cast<size_t>(m_blockSize));
    const std::span<std::byte> bytes(oldest->Bytes.data(), static_cast<size_t>(BlockLength(block)));
    m_decoder->DecodeBlock(block, bytes, m_scratch);
    oldest->Block = block;
    oldest->Used = ++m_clock;
    return bytes;
}

int64_t CompressedSource::ChunksDecodedAhead() {
    const std::lock_guard lock(m_readMutex);
    return m_ahead ? m_ahead->Decoded() : 0;
}

size_t CompressedSource::ReadAt(int64_t pos, std::span<std::byte> out) {
    if (pos < 0 || pos >= m_plainSize) return 0;
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), m_plainSize - pos));
    const std::span<std::byte> wanted = out.first(n);
    const std::lock_guard lock(m_readMutex);
    const bool follows = m_lastEnd >= 0 && pos >= m_lastEnd && pos - m_lastEnd <= kSequentialGap;
    m_sequential = follows ? m_sequential + static_cast<int64_t>(n) : static_cast<int64_t>(n);
    m_lastEnd = pos + static_cast<int64_t>(n);
    if (m_ahead) {
        // A read inside the ring is taken from it; one that carries on a run of reads of a
        // chunk or more moves the ring to it (a few neighbouring tables or titles do not set
        // the threads going, a file or a run of small ones does); any other (a table
        // elsewhere) leaves the ring as it is.
        const int64_t chunk = pos / m_ahead->ChunkBytes();
        if (m_ahead->Covers(chunk) ||
            (follows && m_sequential >= m_ahead->ChunkBytes() && m_ahead->Restart(chunk))) {
            ReadAhead(pos, wanted);
            return n;
        }
    }
    ReadDirect(pos, wanted);
    return n;
}

void CompressedSource::ReadAhead(int64_t pos, std::span<std::byte> out) {
    const int64_t chunkBytes = m_ahead->ChunkBytes();
    size_t done = 0;
    while (done < out.size()) {
        const int64_t at = pos + static_cast<int64_t>(done);
        const int64_t chunk = at / chunkBytes;
        const size_t offset = static_cast<size_t>(at - chunk * chunkBytes);
        const size_t length =
            static_cast<size_t>(std::min(chunkBytes, m_plainSize - chunk * chunkBytes));
        const size_t take = std::min(length - offset, out.size() - done);
        const std::span<const std::byte> bytes = m_ahead->Take(chunk);
        if (bytes.empty()) {
            ReadDirect(at, out.subspan(done, take));
        } else {
            std::memcpy(out.data() + done, bytes.data() + offset, take);
        }
        done += take;
    }
}

void CompressedSource::ReadDirect(int64_t pos, std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size()) {
        const int64_t at = pos + static_cast<int64_t>(done);
        const int64_t block = at / m_blockSize;
        const size_t offset = static_cast<size_t>(at % m_blockSize);
        const size_t length = static_cast<size_t>(BlockLength(block));
        const size_t take = std::min(length - offset, out.size() - done);
        if (offset == 0 && take == length) {
            // A whole block goes straight into out.
            m_decoder->DecodeBlock(block, out.subspan(done, length), m_scratch);
        } else {
            const std::span<const std::byte> bytes = Cached(block);
            std::memcpy(out.data() + done, bytes.data() + offset, take);
        }
        done += take;
    }
}

void CompressedSource::FetchAhead(int64_t pos, int64_t size) {
    if (pos < 0 || size <= 0 || pos >= m_plainSize) return;
    const int64_t end = std::min(m_plainSize, pos + size);
    m_decoder->FetchStored(pos / m_blockSize, (end + m_blockSize - 1) / m_blockSize);
}

std::span<const std::byte> DecodeScratch::Stored(BlockSource& file, int64_t pos, size_t size) {
    const int64_t windowEnd = m_windowPos + static_cast<int64_t>(m_window.size());
    if (m_windowFile != &file || pos < m_windowPos ||
        pos + static_cast<int64_t>(size) > windowEnd) {
        m_windowFile = nullptr;
        m_window.resize(std::max(size, kWindowBytes));
        m_window.resize(file.ReadAt(pos, m_window));
        m_windowFile = &file;
        m_windowPos = pos;
    }
    const size_t from = static_cast<size_t>(pos - m_windowPos);
    return std::span<const std::byte>(m_window).subspan(from,
                                                        std::min(size, m_window.size() - from));
}

RawInflater& DecodeScratch::Inflater() {
    if (!m_inflater) m_inflater = std::make_unique<RawInflater>();
    return *m_inflater;
}

}  // namespace pelta::image
