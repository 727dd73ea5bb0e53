#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "image/BlockSource.h"

namespace pelta::testing {

// Passes reads on to another source and keeps where each one started.
class CountingSource : public image::BlockSource {
public:
    explicit CountingSource(std::unique_ptr<image::BlockSource> inner)
        : m_inner(std::move(inner)) {}
    int64_t Size() const override { return m_inner->Size(); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        reads.push_back(pos);
        return m_inner->ReadAt(pos, out);
    }

    std::vector<int64_t> reads;

private:
    std::unique_ptr<image::BlockSource> m_inner;
};

}  // namespace pelta::testing
