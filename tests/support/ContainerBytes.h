#pragma once

// An independent writer of compressed images, written from the formats' descriptions for the
// tests (and the fuzz seeds): it shares nothing with the program's own writer, so that each
// can catch the other reading or writing a format its own way.

#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelta::testing {

// Fills out with the plain bytes of block i.
using PlainBlocks = std::function<void(int64_t i, std::span<std::byte> out)>;
// Whether block i is stored as it is whatever it compresses to.
using RawWhen = std::function<bool(int64_t i)>;
// Replaces the compressed data of block i (to make damaged images); the layout follows it.
using Tamper = std::function<std::vector<std::byte>(int64_t i, std::vector<std::byte> packed)>;

// Where the writer puts its bytes: slice numbers from 0, positions within the slice.
struct ContainerSink {
    std::function<void(int slice, int64_t pos, std::span<const std::byte> bytes)> Put;
    std::function<void(int slice, int64_t size)> End;
};

enum class CsoKind { Deflate, Lz4Console, Zso };

struct CsoPlan {
    CsoKind Kind = CsoKind::Lz4Console;
    int Shift = 2;
    uint32_t BlockSize = 2048;
    // The end entry rounded down to the shift, as one writer does, with the last block not
    // padded up to it.
    bool RoundDownEnd = false;
    RawWhen Raw;
    Tamper Change;
};

namespace detail {

inline void Le32(std::byte* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (8 * i)) & 0xFF);
}
inline void Le64(std::byte* p, uint64_t v) {
    Le32(p, v & 0xFFFFFFFFu);
    Le32(p + 4, v >> 32);
}

inline std::vector<std::byte> Lz4(std::span<const std::byte> in) {
    std::vector<std::byte> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                       reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(in.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::vector<std::byte> Deflate(std::span<const std::byte> in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::byte> out(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace detail

// CCI: per slice a 32-byte header ("CCIM", 32, plain bytes, index offset, 2048, version 1,
// alignment 2), the blocks from byte 32, then one u32 a block plus one for the end, each the
// offset >> 2 with the top bit for an LZ4 block. An LZ4 block is a count P, the LZ4 data and P
// zeros, 4-byte aligned and shorter than 2048. A slice ends once its data passes sliceLimit.
inline void WriteCci(int64_t plainSize, const PlainBlocks& plain, const ContainerSink& sink,
                     int64_t sliceLimit = 0xFF000000, const RawWhen& raw = {},
                     const Tamper& change = {}) {
    const int64_t blocks = plainSize / 2048;
    std::vector<std::byte> block(2048);
    int slice = 0;
    int64_t i = 0;
    do {
        int64_t pos = 32;
        std::vector<uint32_t> index;
        while (i < blocks && pos <= sliceLimit) {
            plain(i, block);
            const bool keepRaw = raw && raw(i);
            std::vector<std::byte> packed;
            if (!keepRaw) packed = detail::Lz4(block);
            if (change) packed = change(i, std::move(packed));
            const int64_t whole = (1 + static_cast<int64_t>(packed.size()) + 3) & ~int64_t{3};
            if (keepRaw || whole >= 2048) {
                index.push_back(static_cast<uint32_t>(pos >> 2));
                sink.Put(slice, pos, block);
                pos += 2048;
            } else {
                index.push_back(static_cast<uint32_t>(pos >> 2) | 0x80000000u);
                std::vector<std::byte> stored(static_cast<size_t>(whole));
                stored[0] = std::byte(static_cast<unsigned char>(whole - 1 - packed.size()));
                std::copy(packed.begin(), packed.end(), stored.begin() + 1);
                sink.Put(slice, pos, stored);
                pos += whole;
            }
            ++i;
        }
        const int64_t count = static_cast<int64_t>(index.size());
        index.push_back(static_cast<uint32_t>(pos >> 2));
        std::vector<std::byte> table(index.size() * 4);
        for (size_t k = 0; k < index.size(); ++k) detail::Le32(&table[k * 4], index[k]);
        sink.Put(slice, pos, table);
        std::vector<std::byte> header(32);
        std::memcpy(header.data(), "CCIM", 4);
        detail::Le32(&header[4], 32);
        detail::Le64(&header[8], static_cast<uint64_t>(count) * 2048);
        detail::Le64(&header[16], static_cast<uint64_t>(pos));
        detail::Le32(&header[24], 2048);
        header[28] = std::byte{1};
        header[29] = std::byte{2};
        sink.Put(slice, 0, header);
        sink.End(slice, pos + static_cast<int64_t>(table.size()));
        ++slice;
    } while (i < blocks);
}

// CSO and ZSO as one stream (slice 0): a 24-byte header ("CISO"/"ZISO", 0x18, plain bytes,
// block size, version, shift), ceil(size / block) + 1 u32 entries (offset >> shift, top bit:
// version 1 and ZSO "stored as it is", version 2 "compressed"), then the blocks, each on a
// boundary of 1 << shift. Version 1 blocks are raw deflate, ZSO blocks raw LZ4, version 2
// blocks a u32 length and raw LZ4; version 2 pads the stream to 0x400.
inline void WriteCso(int64_t plainSize, const PlainBlocks& plain, const ContainerSink& sink,
                     const CsoPlan& plan = {}) {
    const int64_t bs = plan.BlockSize;
    const int64_t blocks = (plainSize + bs - 1) / bs;
    const int64_t align = int64_t{1} << plan.Shift;
    auto up = [&](int64_t v) { return (v + align - 1) / align * align; };
    std::vector<uint32_t> index;
    int64_t pos = up(24 + (blocks + 1) * 4);
    std::vector<std::byte> block;
    for (int64_t i = 0; i < blocks; ++i) {
        block.assign(static_cast<size_t>(std::min(bs, plainSize - i * bs)), std::byte{});
        plain(i, block);
        const bool keepRaw = plan.Raw && plan.Raw(i);
        std::vector<std::byte> packed;
        if (!keepRaw)
            packed = plan.Kind == CsoKind::Deflate ? detail::Deflate(block) : detail::Lz4(block);
        if (plan.Change) packed = plan.Change(i, std::move(packed));
        if (plan.Kind == CsoKind::Lz4Console) {
            std::vector<std::byte> framed(4 + packed.size());
            detail::Le32(framed.data(), packed.size());
            std::copy(packed.begin(), packed.end(), framed.begin() + 4);
            packed = std::move(framed);
        }
        const bool keep = !keepRaw && static_cast<int64_t>(packed.size()) < bs;
        const uint32_t flag =
            plan.Kind == CsoKind::Lz4Console ? (keep ? 0x80000000u : 0) : (keep ? 0 : 0x80000000u);
        index.push_back(static_cast<uint32_t>(pos >> plan.Shift) | flag);
        const std::vector<std::byte>& stored = keep ? packed : block;
        sink.Put(0, pos, stored);
        pos += static_cast<int64_t>(stored.size());
        if (!(plan.RoundDownEnd && i + 1 == blocks)) pos = up(pos);
    }
    index.push_back(static_cast<uint32_t>(pos >> plan.Shift));  // rounded down when not aligned
    std::vector<std::byte> head(24 + index.size() * 4);
    std::memcpy(head.data(), plan.Kind == CsoKind::Zso ? "ZISO" : "CISO", 4);
    detail::Le32(&head[4], 24);
    detail::Le64(&head[8], static_cast<uint64_t>(plainSize));
    detail::Le32(&head[16], static_cast<uint64_t>(bs));
    head[20] = std::byte{static_cast<unsigned char>(plan.Kind == CsoKind::Lz4Console ? 2 : 1)};
    head[21] = std::byte{static_cast<unsigned char>(plan.Shift)};
    for (size_t k = 0; k < index.size(); ++k) detail::Le32(&head[24 + k * 4], index[k]);
    sink.Put(0, 0, head);
    sink.End(0, plan.Kind == CsoKind::Lz4Console ? (pos + 0x3FF) / 0x400 * 0x400 : pos);
}

// Collects slices in memory.
struct MemorySlices {
    std::vector<std::vector<std::byte>> Slices;

    ContainerSink Sink() {
        return {[this](int slice, int64_t pos, std::span<const std::byte> bytes) {
                    if (Slices.size() <= static_cast<size_t>(slice)) Slices.resize(slice + 1);
                    auto& s = Slices[static_cast<size_t>(slice)];
                    if (s.size() < static_cast<size_t>(pos) + bytes.size())
                        s.resize(static_cast<size_t>(pos) + bytes.size());
                    std::copy(bytes.begin(), bytes.end(), s.begin() + pos);
                },
                [this](int slice, int64_t size) {
                    if (Slices.size() <= static_cast<size_t>(slice)) Slices.resize(slice + 1);
                    Slices[static_cast<size_t>(slice)].resize(static_cast<size_t>(size));
                }};
    }
};

// Writes slices to files, leaving zero bytes as holes; with partSize, slice 0's stream is cut
// into files of that many bytes (a block may straddle two), as split CSO parts are.
class SparseFiles {
public:
    SparseFiles(std::vector<std::filesystem::path> names, int64_t partSize = 0)
        : m_names(std::move(names)), m_partSize(partSize) {}
    ~SparseFiles() {
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }

    ContainerSink Sink() {
        return {[this](int slice, int64_t pos, std::span<const std::byte> bytes) {
                    while (!bytes.empty()) {
                        int file = slice;
                        int64_t at = pos;
                        size_t take = bytes.size();
                        if (m_partSize > 0) {
                            file = static_cast<int>(pos / m_partSize);
                            at = pos % m_partSize;
                            take = std::min<size_t>(take, static_cast<size_t>(m_partSize - at));
                        }
                        Write(file, at, bytes.first(take));
                        bytes = bytes.subspan(take);
                        pos += static_cast<int64_t>(take);
                    }
                },
                [this](int slice, int64_t size) {
                    if (m_partSize == 0) {
                        Resize(slice, size);
                        return;
                    }
                    for (int part = 0; part * m_partSize < size; ++part)
                        Resize(part, std::min(m_partSize, size - part * m_partSize));
                }};
    }

private:
    int Fd(int file) {
        if (m_fds.size() <= static_cast<size_t>(file)) m_fds.resize(file + 1, -1);
        int& fd = m_fds[static_cast<size_t>(file)];
        if (fd < 0)
            fd = ::open(m_names.at(static_cast<size_t>(file)).c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + m_names[file].string());
        return fd;
    }
    void Write(int file, int64_t at, std::span<const std::byte> bytes) {
        static const std::vector<std::byte> kZeros(4096);
        if (bytes.size() <= kZeros.size() &&
            std::memcmp(bytes.data(), kZeros.data(), bytes.size()) == 0)
            return;  // a hole reads as the same zeros
        if (::pwrite(Fd(file), bytes.data(), bytes.size(), at) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + m_names[file].string());
    }
    void Resize(int file, int64_t size) {
        if (::ftruncate(Fd(file), size) != 0)
            throw std::runtime_error("cannot size " + m_names[file].string());
    }

    std::vector<std::filesystem::path> m_names;
    int64_t m_partSize;
    std::vector<int> m_fds;
};

// Plain blocks from bytes in memory (the last one may be short).
inline PlainBlocks FromBytes(const std::vector<std::byte>& bytes, int64_t blockSize = 2048) {
    return [&bytes, blockSize](int64_t i, std::span<std::byte> out) {
        const size_t from = static_cast<size_t>(i * blockSize);
        std::fill(out.begin(), out.end(), std::byte{});
        std::copy_n(bytes.begin() + from, std::min(out.size(), bytes.size() - from), out.begin());
    };
}

}  // namespace pelta::testing
