/*
 * Compresses an image in LZ4 blocks into a CCI or CSO container of one or more files, from a ready
 * image or from a tree laid out as it goes. Plain bytes enter a Packer in image order and fill
 * batches, which worker threads compress side by side. The calling thread takes the batches back
 * in image order and hands their blocks to the layout of the chosen format; it alone touches the
 * layouts and their files, so these need no lock. Final names are given only after the last slice
 * is complete.
 */
#include "pack/ContainerWriter.h"

#include <lz4.h>
#include <lz4hc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/AtomicOutput.h"
#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/ScopeExit.h"
#include "base/SystemError.h"
#include "image/CciSource.h"
#include "image/CsoSource.h"
#include "image/DiskLayout.h"
#include "image/Slices.h"

namespace pelta::pack {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBlock = 2048;
constexpr size_t kBatchBlocks = 128;  // 256 KiB of plain bytes a batch
// Each batch holds up to 256 KiB of plain bytes and as much room for packed ones, so 32 of them
// come to about 16 MiB.
constexpr size_t kMostBatchesInFlight = 32;
// A compressed block is kept only when shorter than the block: LZ4 may stop there.
constexpr int kCompressedRoom = static_cast<int>(kBlock) - 1;
constexpr size_t kFlushBytes = size_t{1} << 20;

[[noreturn]] void ThrowWrite(const fs::path& path, int err) {
    throw base::SystemError("write", path, err);
}

// One batch of blocks, compressed by a worker: each block's LZ4 data at a fixed stride, and
// its length (0 when it did not shrink).
struct Batch {
    int64_t FirstBlock = 0;
    size_t Count = 0;
    std::vector<std::byte> Plain;
    std::vector<std::byte> Packed;
    std::vector<int> Lengths;
    size_t Filled = 0;  // plain bytes in so far, while the batch is filling
    bool Submitted = false;
    // Written by a worker and read by the waiting thread, both under the Compressor's mutex;
    // Filled and Submitted belong to the calling thread alone.
    bool Done = false;

    // The image's last block may be short: with 5000 bytes in Plain, block 2 starts at 4096 and
    // has 904 bytes.
    std::span<const std::byte> PlainBlock(size_t i) const {
        const size_t from = i * static_cast<size_t>(kBlock);
        return std::span<const std::byte>(Plain).subspan(
            from, std::min(static_cast<size_t>(kBlock), Plain.size() - from));
    }
    // Empty when the length is 0, which both layouts take to mean that the plain block is stored
    // instead.
    std::span<const std::byte> PackedBlock(size_t i) const {
        return std::span<const std::byte>(Packed).subspan(i * static_cast<size_t>(kBlock),
                                                          static_cast<size_t>(Lengths[i]));
    }
};

// Compresses batches on a fixed set of threads; each batch is compressed whole by one thread,
// and the result depends only on its bytes and the level.
class Compressor {
public:
    // The threads start in the body because Work uses the mutex, the condition variables and the
    // queue, which are declared after m_threads and must exist first.
    Compressor(unsigned threads, int level) : m_level(level) {
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
    }
    // A worker leaves only when the queue is empty, so batches still queued here are compressed
    // before the joins return and must live until then.
    ~Compressor() {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Hands over a pointer, not a copy: until WaitFor returns for the batch, the caller must not
    // change, move or free it.
    void Submit(Batch* batch) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(batch);
        }
        m_wake.notify_one();
    }
    // Done is read under the same mutex it is set under, so Packed and Lengths are complete and
    // visible on return. A batch that was never submitted would be waited for without end.
    void WaitFor(Batch& batch) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return batch.Done; });
    }

private:
    void Work() {
        // One buffer per thread, large enough for either LZ4 function, saves an allocation for
        // each block. Both functions reset it before use, so nothing carries over from the block
        // before.
        std::vector<char> state(
            static_cast<size_t>(std::max(LZ4_sizeofStateHC(), LZ4_sizeofState())));
        for (;;) {
            Batch* batch = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_closing || !m_queue.empty(); });
                // An empty queue after the wait means closing; while work is left, a closing
                // worker still takes it.
                if (m_queue.empty()) return;
                batch = m_queue.front();
                m_queue.pop_front();
            }
            // Done outside the lock, or the workers would compress one at a time.
            Compress(*batch, state.data());
            {
                std::lock_guard lock(m_mutex);
                batch->Done = true;
            }
            m_done.notify_all();
        }
    }

    void Compress(Batch& batch, char* state) const {
        batch.Packed.resize(batch.Count * static_cast<size_t>(kBlock));
        batch.Lengths.assign(batch.Count, 0);
        for (size_t i = 0; i < batch.Count; ++i) {
            const std::span<const std::byte> in = batch.PlainBlock(i);
            const char* src = reinterpret_cast<const char*>(in.data());
            char* dst =
                reinterpret_cast<char*>(batch.Packed.data() + i * static_cast<size_t>(kBlock));
            const int size = static_cast<int>(in.size());
            // LZ4 returns 0 when the output would need more than kCompressedRoom, so a length is 0
            // or from 1 to 2047 and stays within its stride of 2048. Levels other than kFastLevel
            // go to the high-compression function as they are.
            batch.Lengths[i] =
                m_level == kFastLevel
                    ? LZ4_compress_fast_extState(state, src, dst, size, kCompressedRoom, 1)
                    : LZ4_compress_HC_extStateHC(state, src, dst, size, kCompressedRoom, m_level);
        }
    }

    int m_level;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Batch*> m_queue;
    bool m_closing = false;
};

// One output file, written at increasing positions through a buffer; what is skipped over
// stays a hole and reads as zeros.
class SliceFile {
public:
    SliceFile(const fs::path& out, bool overwrite)
        : m_path(out),
          m_file(std::make_unique<base::AtomicOutput>(
              out, base::AtomicOutputOptions{.Replace = overwrite})) {}

    // Bytes that continue the buffer join it. A jump in position, or a total above 1 MiB, first
    // writes the buffer out and starts it anew at pos, which is how a layout can go back to
    // position 0 for the header after its blocks.
    void Put(int64_t pos, std::span<const std::byte> bytes) {
        if (pos != m_bufferPos + static_cast<int64_t>(m_buffer.size()) ||
            m_buffer.size() + bytes.size() > kFlushBytes) {
            Flush();
            m_bufferPos = pos;
        }
        // The buffer is empty at this point: anything in it together with this many bytes was over
        // the limit above and has been flushed.
        if (bytes.size() >= kFlushBytes) {
            const int err = base::PWriteAll(m_file->Fd(), bytes.data(), bytes.size(), pos);
            if (err != 0) ThrowWrite(m_path, err);
            m_bufferPos = pos + static_cast<int64_t>(bytes.size());
            m_end = std::max(m_end, m_bufferPos);
            return;
        }
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
        m_end = std::max(m_end, pos + static_cast<int64_t>(bytes.size()));
    }
    // count must not exceed 8, the size of kZeros; the CCI padding asks for 0 to 3.
    void Zeros(int64_t pos, size_t count) {
        static constexpr std::byte kZeros[8] = {};
        Put(pos, std::span<const std::byte>(kZeros, count));
    }
    // Writes what is buffered and gives the file its length.
    void Finish(int64_t size) {
        Flush();
        // This also lengthens the file when its last bytes were skipped and not written, as with
        // the final padding of a CSO.
        if (::ftruncate(m_file->Fd(), static_cast<off_t>(size)) != 0) ThrowWrite(m_path, errno);
        m_end = size;
    }
    int64_t Size() const { return m_end; }
    base::AtomicOutput& File() { return *m_file; }

private:
    // m_bufferPos is left as it was, so whoever adds bytes after a flush must set it first, as Put
    // does.
    void Flush() {
        if (m_buffer.empty()) return;
        const int err =
            base::PWriteAll(m_file->Fd(), m_buffer.data(), m_buffer.size(), m_bufferPos);
        if (err != 0) ThrowWrite(m_path, err);
        m_buffer.clear();
    }

    fs::path m_path;
    std::unique_ptr<base::AtomicOutput> m_file;
    std::vector<std::byte> m_buffer;
    int64_t m_bufferPos = 0;
    int64_t m_end = 0;
};

void StoreLe64(std::byte* p, uint64_t v) {
    image::StoreLe32(p, static_cast<uint32_t>(v));
    image::StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Writes the index at pos, a piece at a time (a large image's index is megabytes).
void PutIndex(SliceFile& file, int64_t pos, const std::vector<uint32_t>& index) {
    // A piece is 64 KiB of entries: 40,000 entries go out as 16,384, 16,384 and 7,232.
    constexpr size_t kPiece = 16384;
    std::vector<std::byte> bytes;
    for (size_t from = 0; from < index.size(); from += kPiece) {
        const size_t count = std::min(kPiece, index.size() - from);
        bytes.resize(count * 4);
        for (size_t i = 0; i < count; ++i) image::StoreLe32(&bytes[i * 4], index[from + i]);
        file.Put(pos + static_cast<int64_t>(from) * 4, bytes);
    }
}

// Lays blocks out as CCI slices: header, blocks, index.
class CciLayout {
public:
    CciLayout(const fs::path& out, bool overwrite, int64_t limit)
        : m_out(out), m_overwrite(overwrite), m_limit(limit) {}

    void Add(std::span<const std::byte> plain, std::span<const std::byte> packed) {
        if (!m_open) Begin();
        SliceFile& file = *m_slices.back();
        // One byte counts the zeros that round the block up to 4 bytes.
        const int64_t whole = (1 + static_cast<int64_t>(packed.size()) + 3) / 4 * 4;
        // The count byte, the data and the padding together must be shorter than a block. With
        // 1001 packed bytes whole is 1004 and padding 2; with 2044 whole is 2048, so the plain
        // block is stored.
        if (!packed.empty() && whole < kBlock) {
            const auto padding =
                static_cast<size_t>(whole - 1 - static_cast<int64_t>(packed.size()));
            const std::byte count{static_cast<unsigned char>(padding)};
            // The top bit marks the block as compressed; an entry without it stands for 2048 plain
            // bytes.
            m_index.push_back(static_cast<uint32_t>(m_pos >> image::kCciIndexAlignment) |
                              0x80000000u);
            file.Put(m_pos, std::span<const std::byte>(&count, 1));
            file.Put(m_pos + 1, packed);
            file.Zeros(m_pos + 1 + static_cast<int64_t>(packed.size()), padding);
            m_pos += whole;
        } else {
            m_index.push_back(static_cast<uint32_t>(m_pos >> image::kCciIndexAlignment));
            file.Put(m_pos, plain);
            m_pos += kBlock;
        }
        // Past the limit, or where the index after one more block could reach 4 GiB.
        const int64_t indexBytes = static_cast<int64_t>(m_index.size() + 2) * 4;
        // Tested after the block is in, so the blocks can end past the limit by up to one block.
        // The index size used here allows for one more block's entry and the closing entry.
        if (m_pos > m_limit || m_pos + kBlock + indexBytes >= (int64_t{1} << 32)) End();
    }

    void Finish() {
        // If the last block has just ended its slice, no empty slice is added after it. An image
        // without blocks still gets one slice, so there is a file to name.
        if (m_open || m_slices.empty()) {
            if (!m_open) Begin();
            End();
        }
    }
    std::vector<std::unique_ptr<SliceFile>>& Slices() { return m_slices; }

private:
    void Begin() {
        m_slices.push_back(std::make_unique<SliceFile>(m_out, m_overwrite));
        // The header's place is skipped for now; End fills it once the block count and the index
        // position are known.
        m_pos = image::kCciHeaderSize;
        m_index.clear();
        m_open = true;
    }
    void End() {
        SliceFile& file = *m_slices.back();
        // Counted before the closing entry goes in. That entry marks the end of the blocks, so the
        // distance from one entry to the next gives the stored length of the last block too.
        const int64_t blocks = static_cast<int64_t>(m_index.size());
        m_index.push_back(static_cast<uint32_t>(m_pos >> image::kCciIndexAlignment));
        PutIndex(file, m_pos, m_index);
        std::array<std::byte, image::kCciHeaderSize> header{};
        std::memcpy(header.data(), "CCIM", 4);
        image::StoreLe32(&header[4], static_cast<uint32_t>(image::kCciHeaderSize));
        // Each slice describes itself alone: its own plain bytes, and an index position counted
        // from its own start.
        StoreLe64(&header[8], static_cast<uint64_t>(blocks * kBlock));
        StoreLe64(&header[16], static_cast<uint64_t>(m_pos));
        image::StoreLe32(&header[24], static_cast<uint32_t>(kBlock));
        header[28] = std::byte{1};
        header[29] = std::byte{image::kCciIndexAlignment};
        file.Put(0, header);
        file.Finish(m_pos + static_cast<int64_t>(m_index.size()) * 4);
        m_open = false;
    }

    fs::path m_out;
    bool m_overwrite;
    int64_t m_limit;
    std::vector<std::unique_ptr<SliceFile>> m_slices;
    std::vector<uint32_t> m_index;
    int64_t m_pos = 0;
    bool m_open = false;
};

// Lays blocks out as one CSO version 2 stream cut into parts: header and index, then the
// blocks, each on a 4-byte boundary and none across a part's end; the whole padded to 0x400.
class CsoLayout {
public:
    // Positions in this class run over the whole stream, not within a part. The index lies before
    // the blocks, so its room is fixed here: 5000 plain bytes make 3 blocks and 4 entries, and the
    // blocks start 16 bytes after the header. Add must then be called once for each of those
    // blocks, or the index would not match its room.
    CsoLayout(const fs::path& out, bool overwrite, int64_t partSize, int64_t plainSize)
        : m_out(out), m_overwrite(overwrite), m_partSize(partSize), m_plainSize(plainSize) {
        const int64_t blocks = (plainSize + kBlock - 1) / kBlock;
        m_index.reserve(static_cast<size_t>(blocks + 1));
        m_pos = image::kCsoHeaderSize + (blocks + 1) * 4;
        // Finish writes the whole index into the first part, so a part too small for it is refused
        // before a file is made.
        if (m_pos > m_partSize)
            throw Error(
                fmt::format("Cannot write {}: the index does not fit a part", out.string()));
        m_parts.push_back(std::make_unique<SliceFile>(m_out, m_overwrite));
    }

    void Add(std::span<const std::byte> plain, std::span<const std::byte> packed) {
        const int64_t stored = 4 + static_cast<int64_t>(packed.size());
        // 2040 packed bytes make 2044 stored ones and stay compressed; 2041 round up to 2048, and
        // the plain block is stored.
        const bool compressed = !packed.empty() && (stored + 3) / 4 * 4 < kBlock;
        const int64_t length = compressed ? stored : static_cast<int64_t>(plain.size());
        const int64_t partEnd = (m_pos / m_partSize + 1) * m_partSize;
        // With parts of 1,048,576 bytes, a block of 2048 at 1,047,552 would run 1024 bytes over,
        // so it moves to 1,048,576, the start of the next part. A block that ends exactly at the
        // part's end stays.
        if (m_pos + length > partEnd) m_pos = partEnd;  // the rest of the part stays zeros
        const uint64_t entry = static_cast<uint64_t>(m_pos) >> image::kCsoIndexShift;
        // The position has 31 bits, as the top bit is the compressed flag.
        if (entry > 0x7FFFFFFFu)
            throw Error(fmt::format("Cannot write {}: the image is too large for the format",
                                    m_out.string()));
        m_index.push_back(static_cast<uint32_t>(entry) | (compressed ? 0x80000000u : 0));
        if (compressed) {
            // The exact LZ4 length goes before the data, because the distance to the next entry
            // can also take in rounding bytes or the skipped end of a part.
            std::array<std::byte, 4> prefix{};
            image::StoreLe32(prefix.data(), static_cast<uint32_t>(packed.size()));
            Put(m_pos, prefix);
            Put(m_pos + 4, packed);
        } else {
            Put(m_pos, plain);
        }
        m_pos = (m_pos + length + 3) / 4 * 4;
    }

    void Finish() {
        // The closing entry, one more than there are blocks, fills the last place reserved for the
        // index.
        m_index.push_back(
            static_cast<uint32_t>(static_cast<uint64_t>(m_pos) >> image::kCsoIndexShift));
        const int64_t total = (m_pos + image::kCsoFileAlignment - 1) / image::kCsoFileAlignment *
                              image::kCsoFileAlignment;
        while (static_cast<int64_t>(m_parts.size()) * m_partSize < total)
            m_parts.push_back(std::make_unique<SliceFile>(m_out, m_overwrite));
        std::array<std::byte, image::kCsoHeaderSize> header{};
        std::memcpy(header.data(), "CISO", 4);
        image::StoreLe32(&header[4], static_cast<uint32_t>(image::kCsoHeaderSize));
        StoreLe64(&header[8], static_cast<uint64_t>(m_plainSize));
        image::StoreLe32(&header[16], static_cast<uint32_t>(kBlock));
        header[20] = std::byte{2};
        header[21] = std::byte{image::kCsoIndexShift};
        m_parts.front()->Put(0, header);
        PutIndex(*m_parts.front(), image::kCsoHeaderSize, m_index);
        for (size_t i = 0; i < m_parts.size(); ++i) {
            const int64_t start = static_cast<int64_t>(i) * m_partSize;
            // Each part but the last is made exactly m_partSize long, even where its end was
            // skipped, so that a stream position divided by m_partSize still finds its part.
            m_parts[i]->Finish(std::min(m_partSize, total - start));
        }
    }
    std::vector<std::unique_ptr<SliceFile>>& Slices() { return m_parts; }

private:
    void Put(int64_t pos, std::span<const std::byte> bytes) {
        // Add keeps a block within one part, so all the bytes belong to the part that holds pos.
        const size_t part = static_cast<size_t>(pos / m_partSize);
        while (m_parts.size() <= part)
            m_parts.push_back(std::make_unique<SliceFile>(m_out, m_overwrite));
        m_parts[part]->Put(pos - static_cast<int64_t>(part) * m_partSize, bytes);
    }

    fs::path m_out;
    bool m_overwrite;
    int64_t m_partSize;
    int64_t m_plainSize;
    std::vector<std::unique_ptr<SliceFile>> m_parts;
    std::vector<uint32_t> m_index;
    int64_t m_pos = 0;
};

bool Exists(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as a taken name; a path that cannot
    // be examined counts as free.
    return ::lstat(path.c_str(), &st) == 0;
}

// Names every slice, or none: a name that fails takes back the ones given before it.
std::vector<fs::path> NameSlices(std::vector<std::unique_ptr<SliceFile>>& slices,
                                 const fs::path& out, bool overwrite) {
    // One file is named out itself and several get numbers, so the names can be settled only now
    // that the number of slices is known.
    const std::vector<fs::path> names = ContainerSliceNames(out, slices.size());
    std::vector<fs::path> named;
    {
        const base::OnFailure takeBack([&] {
            for (const fs::path& name : named) ::unlink(name.c_str());
        });
        for (size_t i = 0; i < slices.size(); ++i) {
            slices[i]->File().CommitAs(names[i]);
            named.push_back(names[i]);
        }
    }
    // A larger set written there before would read as this one with slices of another image.
    if (overwrite && names.size() > 1) {
        const std::optional<image::SliceName> slice = image::ParseSliceName(names.front());
        // Where five slices lay before and three are written now, slices 4 and 5 are removed and
        // the loop ends at the missing 6. It also ends at the first one that cannot be removed.
        for (int n = static_cast<int>(names.size()) + 1; slice; ++n) {
            const fs::path stale = image::NameOfSlice(*slice, n);
            if (!Exists(stale) || ::unlink(stale.c_str()) != 0) break;
        }
    }
    return names;
}

}  // namespace

std::vector<fs::path> ContainerSliceNames(const fs::path& out, size_t count) {
    // Also taken for a count of 0. Larger sets are numbered from 1, and an out that already reads
    // as a slice name lends its parts instead of being numbered a second time.
    if (count <= 1) return {out};
    image::SliceName name;
    if (const std::optional<image::SliceName> parsed = image::ParseSliceName(out)) {
        name = *parsed;
    } else {
        name.Base = out.parent_path() / out.stem();
        name.Extension = out.extension().string();
    }
    std::vector<fs::path> names;
    for (size_t i = 1; i <= count; ++i)
        names.push_back(image::NameOfSlice(name, static_cast<int>(i)));
    return names;
}

namespace {

// Compresses the plain bytes handed to it, in order, into the container at out: batches of
// blocks go to the compressing threads as they fill, and are laid out in order on the calling
// thread as they come back, at most a few tens of MiB in flight.
class Packer {
public:
    // Every refusal (a level out of range, a size the format cannot hold, names taken) comes
    // before the first slice exists.
    Packer(const fs::path& out, int64_t size, const ContainerOptions& options)
        : m_options(options), m_size(size), m_cci(options.Format == ContainerFormat::Cci) {
        if (options.Level < kFastLevel || options.Level > kHighestLevel)
            throw Error(fmt::format("The compression level {} is not one from {} to {}",
                                    options.Level, kFastLevel, kHighestLevel));
        // CciLayout records its plain bytes as whole blocks and could not express a short last
        // one; CSO stores the exact size and takes any.
        if (m_cci && size % kBlock != 0)
            throw Error(
                fmt::format("Cannot write {}: the image ({} bytes) is not a whole number of "
                            "{}-byte sectors",
                            out.string(), size, kBlock));
        const int64_t limit = options.SliceLimit > 0
                                  ? options.SliceLimit
                                  : (m_cci ? image::kCciSliceLimit : image::kCsoPartSize);
        // With this, rounding the stream's total up cannot run past the end of a part.
        if (!m_cci && limit % image::kCsoFileAlignment != 0)
            throw Error(fmt::format("A part of {} bytes is not a multiple of {}", limit,
                                    image::kCsoFileAlignment));
        if (!options.Overwrite) {
            // Any name the set could take: refused now rather than when it is named.
            const size_t most =
                static_cast<size_t>(size / std::max<int64_t>(limit - kBlock, 1) + 2);
            // For 10,240,000 bytes and a limit of 1,000,000, most is 10 + 2, so twelve numbered
            // names are tested, and out itself for the case of a single file.
            std::vector<fs::path> names = ContainerSliceNames(out, std::max<size_t>(most, 2));
            names.push_back(out);
            for (const fs::path& name : names) {
                if (Exists(name))
                    throw base::SystemError("write", name, EEXIST, "the file already exists");
            }
        }
        // CsoLayout opens its first part when it is constructed, CciLayout only at its first
        // block, so the refusals above have to stay ahead of this.
        if (m_cci) {
            m_cciLayout = std::make_unique<CciLayout>(out, options.Overwrite, limit);
        } else {
            m_csoLayout = std::make_unique<CsoLayout>(out, options.Overwrite, limit, size);
        }
        const unsigned threads = options.Threads > 0
                                     ? options.Threads
                                     : std::max(1u, std::thread::hardware_concurrency());
        // Two batches for each thread let a worker find the next one waiting: 4 threads allow 8,
        // and from 16 threads on the cap of 32 holds.
        m_inFlight = std::min<size_t>(kMostBatchesInFlight, 2 * static_cast<size_t>(threads));
        m_compressor = std::make_unique<Compressor>(threads, options.Level);
        m_out = out;
    }
    // The workers hold pointers to the batches: each is waited for before any is freed.
    ~Packer() {
        for (Batch& batch : m_batches)
            if (batch.Submitted) m_compressor->WaitFor(batch);
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // Room for the next plain bytes, in the batch being filled; filled, it goes with Commit.
    std::span<std::byte> Room() {
        if (m_batches.empty() || m_batches.back().Submitted) {
            Batch& batch = m_batches.emplace_back();
            batch.FirstBlock = m_appended / kBlock;
            // Once m_size bytes are in, the new batch has no room and the span is empty, which
            // Append and AppendZeros report as too many bytes.
            const int64_t left = m_size - m_appended;
            batch.Plain.resize(static_cast<size_t>(std::min<int64_t>(kBatchBytes, left)));
        }
        Batch& open = m_batches.back();
        return std::span<std::byte>(open.Plain).subspan(open.Filled);
    }
    // count must not exceed the room last given. A full batch is submitted, and when m_inFlight
    // are held the oldest is laid out, which waits for its worker and so keeps a fast source from
    // filling memory.
    void Commit(size_t count) {
        Batch& open = m_batches.back();
        open.Filled += count;
        m_appended += static_cast<int64_t>(count);
        if (open.Filled < open.Plain.size()) return;
        Submit(open);
        while (m_batches.size() >= m_inFlight && !m_stopped) LayOutFront();
    }
    void Append(std::span<const std::byte> bytes) {
        // After a stop the remaining bytes are dropped without an error, so a caller has to ask
        // Stopped before it takes the data as complete.
        while (!bytes.empty() && !m_stopped) {
            const std::span<std::byte> room = Room();
            if (room.empty()) throw MoreThanSize();
            const size_t n = std::min(room.size(), bytes.size());
            std::memcpy(room.data(), bytes.data(), n);
            Commit(n);
            bytes = bytes.subspan(n);
        }
    }
    void AppendZeros(int64_t count) {
        while (count > 0 && !m_stopped) {
            const std::span<std::byte> room = Room();
            if (room.empty()) throw MoreThanSize();
            const size_t n = static_cast<size_t>(std::min<int64_t>(count, room.size()));
            std::memset(room.data(), 0, n);
            Commit(n);
            count -= static_cast<int64_t>(n);
        }
    }
    // Options.Stop said so after a batch: nothing more is taken, and nothing will be named.
    bool Stopped() const { return m_stopped; }
    int64_t Appended() const { return m_appended; }

    // Lays out what is left and names the slices, once all the plain bytes are in.
    ContainerResult Finish() {
        ContainerResult result;
        result.PlainBytes = m_size;
        // A full batch was submitted by Commit, so one still open here is either part full,
        // because too few bytes came, or empty.
        if (!m_batches.empty() && !m_batches.back().Submitted) Submit(m_batches.back());
        while (!m_batches.empty() && !m_stopped) LayOutFront();
        // A stop noticed with the very last batch still counts: the slices stay unnamed although
        // all blocks are laid out.
        if (m_stopped) return result;
        if (m_appended != m_size)
            throw Error(
                fmt::format("Cannot read the image at byte {}: it ends there, short "
                            "of its {} bytes",
                            m_appended, m_size));
        std::vector<std::unique_ptr<SliceFile>>* slices = nullptr;
        if (m_cci) {
            m_cciLayout->Finish();
            slices = &m_cciLayout->Slices();
        } else {
            m_csoLayout->Finish();
            slices = &m_csoLayout->Slices();
        }
        for (const auto& slice : *slices) result.StoredBytes += slice->Size();
        // Naming comes last, when each slice has its header, index and length, so a final name
        // never stands for a half-written file.
        result.Slices = NameSlices(*slices, m_out, m_options.Overwrite);
        result.End = pack::WriteEnd::Completed;
        return result;
    }

private:
    static constexpr size_t kBatchBytes = kBatchBlocks * static_cast<size_t>(kBlock);

    Error MoreThanSize() const {
        return Error(fmt::format("Cannot write {}: more than the image's {} bytes came",
                                 m_out.string(), m_size));
    }

    void Submit(Batch& batch) {
        // Cuts off the room that was never filled, so that it does not pass for image data; the
        // block count then rounds up, 5000 bytes giving 3.
        batch.Plain.resize(batch.Filled);
        batch.Count =
            (batch.Filled + static_cast<size_t>(kBlock) - 1) / static_cast<size_t>(kBlock);
        batch.Submitted = true;
        m_compressor->Submit(&batch);
    }

    void LayOutFront() {
        Batch& front = m_batches.front();
        if (!front.Submitted) Submit(front);  // an empty one, made by a Room asked at the end
        // The oldest batch is waited for even if later ones are done, since the layouts assign
        // positions in the order the blocks arrive.
        m_compressor->WaitFor(front);
        for (size_t i = 0; i < front.Count; ++i) {
            if (m_cci) {
                m_cciLayout->Add(front.PlainBlock(i), front.PackedBlock(i));
            } else {
                m_csoLayout->Add(front.PlainBlock(i), front.PackedBlock(i));
            }
        }
        // Taken before pop_front, which destroys the batch that front refers to.
        m_done += static_cast<int64_t>(front.Plain.size());
        m_batches.pop_front();
        if (m_options.Progress) m_options.Progress(m_done, m_size);
        // Asked once a batch, on the calling thread, so a stop takes effect within 256 KiB of
        // laid-out image.
        if (m_options.Stop && m_options.Stop()) m_stopped = true;
    }

    // Held by reference, so the options must outlive the Packer.
    const ContainerOptions& m_options;
    int64_t m_size;
    bool m_cci;
    fs::path m_out;
    std::unique_ptr<CciLayout> m_cciLayout;
    std::unique_ptr<CsoLayout> m_csoLayout;
    std::unique_ptr<Compressor> m_compressor;
    size_t m_inFlight = 1;
    // A deque keeps the other batches at their addresses when one is added at the back or removed
    // at the front, and the workers hold those addresses.
    std::deque<Batch> m_batches;  // in block order; the last may be filling
    int64_t m_appended = 0;
    int64_t m_done = 0;
    bool m_stopped = false;
};

// The image's bytes straight into the packer, the unwritten stretches as zeros.
class PackerSink : public ImageSink {
public:
    PackerSink(const fs::path& out, const ContainerOptions& options)
        : m_out(out), m_options(options) {}

    void Begin(const TreeFigures& figures) override {
        // The Packer needs the image's size from the start, and it arrives with the figures, so
        // Stream is empty until this has run.
        m_packer.emplace(m_out, figures.ImageBytes, m_options);
        m_size = figures.ImageBytes;
    }
    void Write(const std::byte* data, size_t size, int64_t pos) override {
        // Compressed output cannot go back, so writes must come in rising order. With 10,240 bytes
        // in, a write of 100 bytes at 12,288 first adds 2048 zeros and leaves 12,388 appended.
        if (pos < m_packer->Appended())
            throw Error(fmt::format("Cannot write {}: byte {} came after byte {}", m_out.string(),
                                    pos, m_packer->Appended()));
        m_packer->AppendZeros(pos - m_packer->Appended());
        m_packer->Append(std::span<const std::byte>(data, size));
    }
    fs::path Name() const override { return m_out; }

    std::optional<Packer>& Stream() { return m_packer; }
    int64_t Size() const { return m_size; }

private:
    fs::path m_out;
    int64_t m_size = 0;
    const ContainerOptions& m_options;
    std::optional<Packer> m_packer;
};

}  // namespace

ContainerResult WriteContainer(image::BlockSource& plain, const fs::path& out,
                               const ContainerOptions& options) {
    const int64_t size = plain.Size();
    Packer packer(out, size, options);
    while (packer.Appended() < size && !packer.Stopped()) {
        const std::span<std::byte> room = packer.Room();
        // Reads straight into the batch, without a copy between. The room never reaches past the
        // image's size, so a shorter read means missing data.
        const size_t got = plain.ReadAt(packer.Appended(), room);
        if (got != room.size())
            throw Error(
                fmt::format("Cannot read the image at byte {}: it ends there, short "
                            "of its {} bytes",
                            packer.Appended() + static_cast<int64_t>(got), size));
        packer.Commit(got);
    }
    return packer.Finish();
}

ContainerResult WriteTreeContainer(const TreeNode& root, const fs::path& out,
                                   const WriterOptions& writer, const ContainerOptions& container) {
    PackerSink sink(out, container);
    WriterOptions options = writer;
    // The tree's writer must also stop when the container's own Stop has halted the Packer, which
    // from then on drops what it is given. Before Begin there is no Packer to ask, hence the first
    // test.
    options.Stop = [&] {
        return (sink.Stream() && sink.Stream()->Stopped()) || (writer.Stop && writer.Stop());
    };
    const WriteEnd end = WriteImage(root, sink, options);
    std::optional<Packer>& packer = sink.Stream();
    // Returns before Finish, the only step that names slices, so the result lists none.
    if (end == WriteEnd::Stopped || !packer || packer->Stopped()) return {};
    // The image ends on a sector that was never written (or padding after the last file).
    packer->AppendZeros(sink.Size() - packer->Appended());
    return packer->Finish();
}

}  // namespace pelta::pack
