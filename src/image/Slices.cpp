/*
 * Turns the name of one slice into the whole split set and lets the set be read as one run of
 * bytes. ParseSliceName takes the name apart, NameOfSlice builds its neighbours' names, and
 * OpenSliceSet uses both to collect the files in number order. SliceChain then owns those files
 * and maps a position to a slice through the table of start offsets made in its constructor.
 */
#include "image/Slices.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/Error.h"
#include "image/FileSource.h"

namespace pelta::image {

namespace {

constexpr int kMostSlices = 99;

// Lowers its own copy, so the caller keeps the spelling it needs to name the other slices.
bool IsSplitExtension(std::string extension) {
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".cci" || extension == ".cso";
}

// lstat does not follow links, so a link whose target is gone still counts as there and is not
// taken for the end of the set.
bool Exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<SliceName> ParseSliceName(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (!IsSplitExtension(extension)) return std::nullopt;
    const std::filesystem::path stem = path.parent_path() / path.stem();
    const std::string digits = stem.extension().string();  // ".2"
    // The size includes the dot, so one or two digits pass. A leading zero is refused, which
    // leaves one spelling for each number: Game.02.cci is no slice name.
    if (digits.size() < 2 || digits.size() > 3 || digits[1] == '0') return std::nullopt;
    int number = 0;
    for (size_t i = 1; i < digits.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return std::nullopt;
        number = number * 10 + (digits[i] - '0');
    }
    if (stem.stem().empty()) return std::nullopt;
    return SliceName{stem.parent_path() / stem.stem(), number, extension};
}

std::filesystem::path NameOfSlice(const SliceName& name, int number) {
    std::filesystem::path path = name.Base;
    // Appended as plain text, because replace_extension would cut a base such as "Game v1.1" at
    // its last dot.
    path += "." + std::to_string(number) + name.Extension;
    return path;
}

std::vector<Slice> OpenSliceSet(const std::filesystem::path& path,
                                std::unique_ptr<BlockSource> opened) {
    std::vector<Slice> slices;
    const std::optional<SliceName> name = ParseSliceName(path);
    if (!name) {
        slices.push_back({std::move(opened), path});
        return slices;
    }
    for (int number = 1; number <= kMostSlices; ++number) {
        const std::filesystem::path slice = NameOfSlice(*name, number);
        // This is reached exactly once: Number lies within the loop's range, and before it the
        // loop can throw but not break.
        if (number == name->Number) {
            slices.push_back({std::move(opened), path});
            continue;
        }
        // Past the given slice, the set ends at a missing number whose successor is missing too.
        // With Game.2.cci given and 1 to 3 present, 4 and 5 are looked for and the set has three
        // slices.
        if (!Exists(slice)) {
            if (number < name->Number)
                throw DamagedImage(
                    fmt::format("damaged image: {}: the slice is missing from the set of {}",
                                slice.string(), path.string()));
            // A gap would make the slices after it look like another set's: say so.
            const std::filesystem::path after = NameOfSlice(*name, number + 1);
            if (Exists(after))
                throw DamagedImage(
                    fmt::format("damaged image: {}: the slice is missing, though {} is there",
                                slice.string(), after.string()));
            break;
        }
        slices.push_back({FileSource::Open(slice), slice});
    }
    return slices;
}

// A check for the caller to make: OpenSliceSet itself takes a slice of 0 bytes.
void RefuseEmptySlices(const std::vector<Slice>& slices) {
    for (const Slice& slice : slices) {
        if (slice.Source->Size() == 0)
            throw DamagedImage(fmt::format("damaged image: {}: the slice is empty (0 bytes)",
                                           slice.Name.string()));
    }
}

SliceChain::SliceChain(std::vector<Slice> slices) : m_slices(std::move(slices)) {
    // Sizes 100 and 50 give starts 0 and 100 and m_size 150. The loop runs over the member, since
    // the parameter has been moved from.
    for (const Slice& slice : m_slices) {
        m_starts.push_back(m_size);
        m_size += slice.Source->Size();
    }
}

size_t SliceChain::SliceAt(int64_t pos) const {
    // The first start beyond pos is one past the slice wanted. With starts 0 and 100, pos 99 gives
    // slice 0 and pos 100 gives slice 1.
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), pos);
    return after == m_starts.begin() ? 0 : static_cast<size_t>(after - m_starts.begin() - 1);
}

size_t SliceChain::ReadAt(int64_t pos, std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size() && pos + static_cast<int64_t>(done) < m_size) {
        const int64_t at = pos + static_cast<int64_t>(done);
        const size_t i = SliceAt(at);
        const int64_t inSlice = at - m_starts[i];
        const int64_t left = m_slices[i].Source->Size() - inSlice;
        // Never more than this slice has left. With slices of 100 and 50 bytes, 20 bytes at 90 are
        // read as 10 from slice 0 and 10 from slice 1.
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(out.size() - done)));
        const size_t n = m_slices[i].Source->ReadAt(inSlice, out.subspan(done, want));
        done += n;
        if (n < want) break;  // a slice shorter than it said: the caller sees a short read
    }
    return done;
}

void SliceChain::FetchAhead(int64_t pos, int64_t size) {
    // Cut at the chain's end, then handed out in pieces so that no slice is asked for bytes beyond
    // its own.
    const int64_t end = std::min(m_size, pos + size);
    while (pos >= 0 && pos < end) {
        const size_t i = SliceAt(pos);
        const int64_t sliceEnd = m_starts[i] + m_slices[i].Source->Size();
        const int64_t take = std::min(end, sliceEnd) - pos;
        m_slices[i].Source->FetchAhead(pos - m_starts[i], take);
        pos += take;
    }
}

}  // namespace pelta::image
