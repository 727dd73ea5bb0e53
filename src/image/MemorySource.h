/*
 * Answers reads from a vector it owns, asking for its size anew each time, so changes made through
 * Bytes() show in the next call.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "image/BlockSource.h"

namespace pelta::image {

// Image bytes held in memory: tests, fuzzing and images built on the fly.
class MemorySource : public BlockSource {
public:
    MemorySource() = default;
    explicit MemorySource(std::vector<std::byte> bytes) : m_bytes(std::move(bytes)) {}

    int64_t Size() const override { return static_cast<int64_t>(m_bytes.size()); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        if (pos < 0 || pos >= Size()) return 0;
        // A read past the end comes back short: of 10 bytes, 8 asked for at 6 give 4.
        const size_t n = std::min(out.size(), m_bytes.size() - static_cast<size_t>(pos));
        // An empty span may have a null pointer, which memcpy must not get.
        if (n > 0) std::memcpy(out.data(), m_bytes.data() + pos, n);
        return n;
    }

    std::optional<bool> InMemory(int64_t, int64_t) override { return true; }

    std::vector<std::byte>& Bytes() { return m_bytes; }
    const std::vector<std::byte>& Bytes() const { return m_bytes; }

private:
    std::vector<std::byte> m_bytes;
};

}  // namespace pelta::image
