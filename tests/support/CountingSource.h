#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "image/BlockSource.h"

namespace pelta::testing {

// Passes reads on to another source and keeps where each one started, and each range it was
// asked to fetch ahead.
class CountingSource : public image::BlockSource {
public:
    explicit CountingSource(std::unique_ptr<image::BlockSource> inner)
        : m_inner(std::move(inner)) {}
    int64_t Size() const override { return m_inner->Size(); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        reads.push_back(pos);
        return m_inner->ReadAt(pos, out);
    }

    void FetchAhead(int64_t pos, int64_t size) override {
        fetches.emplace_back(pos, size);
        m_inner->FetchAhead(pos, size);
    }

    std::vector<int64_t> reads;
    std::vector<std::pair<int64_t, int64_t>> fetches;  // where, how many bytes

private:
    std::unique_ptr<image::BlockSource> m_inner;
};

}  // namespace pelta::testing
