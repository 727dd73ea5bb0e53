#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/BlockSource.h"

namespace pelta::image {

// One file of a compressed image: the whole image, or one slice of a split set.
struct Slice {
    std::unique_ptr<BlockSource> Source;
    std::filesystem::path Name;
};

// "Game.2.cci" as Game, 2 and ".cci". Only the extensions of split sets (.cci, .cso, any case)
// and slice numbers from 1 to 99 are taken.
struct SliceName {
    std::filesystem::path Base;  // the folder and "Game"
    int Number = 0;
    std::string Extension;  // as the name spells it
};
std::optional<SliceName> ParseSliceName(const std::filesystem::path& path);
std::filesystem::path NameOfSlice(const SliceName& name, int number);

// The set that opened belongs to, from slice 1 up to the last one there is, opened (and locked)
// with FileSource::Open; opened itself takes its place. A path that is not a slice's name is a
// set of one. Throws pelta::DamagedImage naming the slice for a slice missing before the last
// one, and pelta::Error when a slice cannot be opened.
std::vector<Slice> OpenSliceSet(const std::filesystem::path& path,
                                std::unique_ptr<BlockSource> opened);

// Throws pelta::DamagedImage naming the first slice of a set that holds no bytes.
void RefuseEmptySlices(const std::vector<Slice>& slices);

// The slices one after another as one run of bytes (a split CSO image's offsets run on from
// one part to the next).
class SliceChain : public BlockSource {
public:
    explicit SliceChain(std::vector<Slice> slices);

    int64_t Size() const override { return m_size; }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override;
    void FetchAhead(int64_t pos, int64_t size) override;

    const std::vector<Slice>& Slices() const { return m_slices; }
    // Where slice i starts in the chain.
    int64_t Start(size_t i) const { return m_starts[i]; }
    // The slice that holds byte pos (the last one for pos at or past the end).
    size_t SliceAt(int64_t pos) const;

private:
    std::vector<Slice> m_slices;
    std::vector<int64_t> m_starts;
    int64_t m_size = 0;
};

}  // namespace pelta::image
