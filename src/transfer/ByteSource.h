#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/UniqueFd.h"
#include "image/BlockSource.h"

namespace pelta::transfer {

// Where the bytes of one stored file come from: a local file (the window's steps send the copy
// they made), a range of the image or bytes in memory (the command line, which stages nothing).
class ByteSource {
public:
    virtual ~ByteSource() = default;

    // The file's byte count, as the work-begin event reports it.
    virtual int64_t Size() const = 0;
    // True when the send goes on until the source ends, whatever Size() said (a local file
    // that grew or a file the system cannot size, such as one in /proc); false when exactly
    // Size() bytes must go, and a source that ends before that is an error.
    virtual bool ToEndOfFile() const { return false; }
    // A descriptor and the position of the first byte in it, for the kernel to send from
    // directly; -1 when there is none.
    virtual int Fd() const { return -1; }
    virtual int64_t Offset() const { return 0; }
    // Reads up to out.size() bytes at pos (0 is the file's first byte); 0 at the end. Throws
    // pelta::Error on a read failure.
    virtual size_t ReadAt(int64_t pos, std::span<std::byte> out) = 0;
};

// A local file, opened for reading before any command is sent.
class LocalFileBytes : public ByteSource {
public:
    // Throws FtpError "Cannot open file ..." naming the path and the system's reason.
    explicit LocalFileBytes(const std::filesystem::path& path);

    int64_t Size() const override { return m_size; }
    bool ToEndOfFile() const override { return true; }
    int Fd() const override { return m_fd.Get(); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override;

private:
    base::UniqueFd m_fd;
    int64_t m_size = 0;
};

// size bytes of an image from offset on.
class ImageRangeBytes : public ByteSource {
public:
    ImageRangeBytes(image::BlockSource& image, int64_t offset, int64_t size)
        : m_image(image), m_offset(offset), m_size(size) {}

    // Bytes that replace the range's own from at on (a changed title): held in memory and laid
    // over what is read, so the file still goes out in one pass without a copy of its own.
    void Overlay(int64_t at, std::string bytes) {
        m_overlayAt = at;
        m_overlay = std::move(bytes);
    }

    int64_t Size() const override { return m_size; }
    // With an overlay the bytes pass through the buffer, where it is laid over them.
    int Fd() const override { return m_overlay.empty() ? m_image.Fd() : -1; }
    int64_t Offset() const override { return m_image.FdOffset() + m_offset; }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override;

private:
    image::BlockSource& m_image;
    int64_t m_offset;
    int64_t m_size;
    int64_t m_overlayAt = 0;
    std::string m_overlay;
};

}  // namespace pelta::transfer
