#include "image/BlockCodecs.h"

#include <lz4.h>
#include <zlib.h>

#include <climits>
#include <vector>

#include "base/Error.h"

namespace pelta::image {

namespace {

int ClampSize(size_t size) {
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

Decoded DecodeLz4Block(std::span<const std::byte> in, std::span<std::byte> out) {
    if (in.empty()) return Decoded::Broken;
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                      reinterpret_cast<char*>(out.data()), ClampSize(in.size()),
                                      ClampSize(out.size()));
    if (n < 0) {
        // The decoder refuses a block that would write past out as it refuses malformed data;
        // a larger space tells the two apart (only on this path, which ends the read anyway).
        std::vector<char> wide(out.size() * 4 + 64);
        const int m = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), wide.data(),
                                          ClampSize(in.size()), ClampSize(wide.size()));
        return m > 0 && static_cast<size_t>(m) > out.size() ? Decoded::More : Decoded::Broken;
    }
    return static_cast<size_t>(n) == out.size() ? Decoded::Exact : Decoded::Fewer;
}

Decoded DecodeLz4BlockPadded(std::span<const std::byte> in, std::span<std::byte> out) {
    if (in.empty()) return Decoded::Broken;
    const int n = LZ4_decompress_safe_partial(
        reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
        ClampSize(in.size()), ClampSize(out.size()), ClampSize(out.size()));
    if (n < 0) return Decoded::Broken;
    return static_cast<size_t>(n) == out.size() ? Decoded::Exact : Decoded::Fewer;
}

struct RawInflater::Stream {
    z_stream Z{};
};

RawInflater::RawInflater() : m_stream(std::make_unique<Stream>()) {
    if (inflateInit2(&m_stream->Z, -15) != Z_OK) throw Error("Cannot start the deflate decoder");
}

RawInflater::~RawInflater() {
    inflateEnd(&m_stream->Z);
}

Decoded RawInflater::Decode(std::span<const std::byte> in, std::span<std::byte> out) {
    z_stream& z = m_stream->Z;
    if (inflateReset(&z) != Z_OK) return Decoded::Broken;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    z.avail_in = static_cast<uInt>(ClampSize(in.size()));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(ClampSize(out.size()));
    int rc = inflate(&z, Z_FINISH);
    if (rc == Z_STREAM_END) return z.avail_out == 0 ? Decoded::Exact : Decoded::Fewer;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) return Decoded::Broken;
    if (z.avail_out != 0) return Decoded::Fewer;  // the input ran out first
    // out is full but the stream has not ended: one byte more tells "more" from an end marker
    // that did not fit the call.
    std::byte spare{};
    z.next_out = reinterpret_cast<Bytef*>(&spare);
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    if (rc == Z_STREAM_END && z.avail_out == 1) return Decoded::Exact;
    if (z.avail_out == 0) return Decoded::More;
    return Decoded::Broken;
}

}  // namespace pelta::image
