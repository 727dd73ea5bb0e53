#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace pelta::image {

// How a compressed block came out of its decoder.
enum class Decoded {
    Exact,  // exactly the bytes asked for
    Fewer,  // the data ended early
    More,   // the data holds more than was asked for
    Broken  // not valid data of its kind
};

// A raw LZ4 block (no frame) whose compressed length is known exactly.
Decoded DecodeLz4Block(std::span<const std::byte> in, std::span<std::byte> out);
// A raw LZ4 block that may be followed by padding: decoding stops once out is full, so "more"
// cannot be told apart from padding.
Decoded DecodeLz4BlockPadded(std::span<const std::byte> in, std::span<std::byte> out);

// Raw deflate (no zlib header, window of 2^15 bytes), which may be followed by padding. Keeps
// one zlib stream for all the blocks it decodes.
class RawInflater {
public:
    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    Decoded Decode(std::span<const std::byte> in, std::span<std::byte> out);

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
};

}  // namespace pelta::image
