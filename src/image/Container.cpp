#include "image/Container.h"

#include <array>
#include <string>
#include <vector>

#include "image/CciSource.h"
#include "image/CsoSource.h"
#include "image/FileSource.h"
#include "image/Slices.h"

namespace pelta::image {

namespace {

std::string Magic(BlockSource& file) {
    std::array<std::byte, 4> head{};
    const size_t n = file.ReadAt(0, head);
    return std::string(reinterpret_cast<const char*>(head.data()), n);
}

std::unique_ptr<BlockSource> Decode(std::vector<Slice> slices) {
    if (Magic(*slices.front().Source) == "CCIM") return OpenCciSource(std::move(slices));
    return OpenCsoSource(std::move(slices));
}

}  // namespace

bool IsContainerMagic(std::string_view first4) {
    return first4 == "CCIM" || first4 == "CISO" || first4 == "ZISO";
}

std::unique_ptr<BlockSource> OpenContainer(const std::filesystem::path& path) {
    std::unique_ptr<BlockSource> file = FileSource::Open(path);
    const bool own = IsContainerMagic(Magic(*file));
    const std::optional<SliceName> name = ParseSliceName(path);
    // A later part of a split CSO image starts with block data, not a header: the set is told
    // by its first slice.
    if (!own && (!name || name->Number == 1)) return file;
    if (!name) return OpenContainer(std::move(file), path);

    BlockSource* given = file.get();
    std::vector<Slice> slices = OpenSliceSet(path, std::move(file));
    if (!IsContainerMagic(Magic(*slices.front().Source))) {
        // Not a compressed set after all: the named file alone, as any other.
        for (Slice& slice : slices) {
            if (slice.Source.get() == given) return std::move(slice.Source);
        }
    }
    return Decode(std::move(slices));
}

std::unique_ptr<BlockSource> OpenContainer(std::unique_ptr<BlockSource> file,
                                           const std::filesystem::path& name) {
    if (!IsContainerMagic(Magic(*file))) return file;
    std::vector<Slice> slices;
    slices.push_back({std::move(file), name});
    return Decode(std::move(slices));
}

}  // namespace pelta::image
