#include "image/Directory.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "image/DiskLayout.h"
#include "image/Names.h"
#include "image/Volume.h"

namespace pelta::image {

namespace {

// The farthest byte a 16-bit link can reach: an entry at the last offset with the longest name.
// Whatever a table's size says, nothing beyond this can belong to it.
constexpr int64_t kReachableTableBytes =
    4 * int64_t{0xFFFE} + static_cast<int64_t>(kEntryHeaderSize + kMaxNameLength);

bool IsChild(uint16_t offset) {
    return offset != kNoChild && offset != kPaddingChild;
}

std::string FolderName(const DirEntry* folder) {
    return folder ? fmt::format("folder \"{}\"", base::PrintableCp1252(folder->RawName()))
                  : std::string("the root folder");
}

// The table being read, with what its checks need to know.
struct Reading {
    Directory& Table;
    std::span<const std::byte> Bytes;
    int64_t Start;
    int64_t Size;
    int64_t ImageSize;
};

[[noreturn]] void ThrowPastTable(const Reading& r, int64_t pos) {
    throw DamagedImage(fmt::format(
        "damaged image: the entry at byte {} of the directory table at sector {} runs past "
        "the table's end ({} bytes)",
        pos, r.Table.Sector(), r.Size));
}
[[noreturn]] void ThrowPastImage(const Reading& r, int64_t pos) {
    throw DamagedImage(fmt::format(
        "damaged image: the entry at byte {} of the directory table at sector {} runs past "
        "the end of the image",
        pos, r.Table.Sector()));
}
[[noreturn]] void ThrowShortRead(const Reading& r, int64_t pos) {
    throw DamagedImage(fmt::format(
        "damaged image: reading the entry at byte {} of the directory table at sector {} "
        "returned fewer bytes than asked",
        pos, r.Table.Sector()));
}

// Checks every bound of the entry at offset (in units of 4 bytes) and reads its header.
// Returns false for a slot of padding.
bool CheckEntry(const Reading& r, uint16_t offset, DiskEntryHeader& h) {
    const int64_t pos = 4 * int64_t{offset};
    const int64_t headerEnd = pos + static_cast<int64_t>(kEntryHeaderSize);
    const auto got = static_cast<int64_t>(r.Bytes.size());
    if (pos >= r.Size) {
        throw DamagedImage(fmt::format(
            "damaged image: an entry offset (byte {}) lies outside the {}-byte directory "
            "table at sector {}",
            pos, r.Size, r.Table.Sector()));
    }
    if (headerEnd > r.Size) ThrowPastTable(r, pos);
    if (r.Start + headerEnd > r.ImageSize) ThrowPastImage(r, pos);
    if (headerEnd > got) ThrowShortRead(r, pos);

    const std::span<const std::byte, kEntryHeaderSize> header(r.Bytes.data() + pos,
                                                              kEntryHeaderSize);
    if (IsEmptySlot(header)) return false;
    h = ParseEntryHeader(header);
    const int64_t nameEnd = headerEnd + h.NameLength;
    if (nameEnd > r.Size) ThrowPastTable(r, pos);
    if (r.Start + nameEnd > r.ImageSize) ThrowPastImage(r, pos);
    if (nameEnd > got) ThrowShortRead(r, pos);
    return true;
}

// The in-order traversal of the table's tree, rooted at its first entry (the one place where
// offset 0 is real), so the smallest name comes first.
std::vector<uint16_t> FindOrder(const Reading& r, int64_t& budget) {
    std::vector<uint16_t> order;
    std::vector<uint64_t> visited(65536 / 64, 0);
    std::vector<std::pair<uint16_t, uint16_t>> pending;  // offset, right link
    const auto pushLeft = [&](uint16_t offset) {
        while (true) {
            uint64_t& word = visited[offset / 64];
            const uint64_t bit = uint64_t{1} << (offset % 64);
            if (word & bit) {
                throw DamagedImage(fmt::format(
                    "damaged image: the directory table at sector {} reaches the entry at byte "
                    "{} twice (its links form a loop)",
                    r.Table.Sector(), 4 * int64_t{offset}));
            }
            word |= bit;
            DiskEntryHeader h;
            if (!CheckEntry(r, offset, h)) return;  // an empty slot is not an entry
            if (--budget < 0) {
                throw DamagedImage(
                    "damaged image: the directory tables hold more entries than the image has "
                    "room for");
            }
            pending.emplace_back(offset, h.Right);
            if (!IsChild(h.Left)) return;
            offset = h.Left;
        }
    };
    pushLeft(0);
    while (!pending.empty()) {
        const auto [offset, right] = pending.back();
        pending.pop_back();
        order.push_back(offset);
        if (IsChild(right)) pushLeft(right);
    }
    return order;
}

}  // namespace

std::string_view Directory::NameAt(uint16_t offset) const {
    const size_t pos = 4 * size_t{offset};
    const auto length = std::to_integer<size_t>(m_bytes[pos + 13]);
    return {reinterpret_cast<const char*>(m_bytes.data() + pos + kEntryHeaderSize), length};
}

void Directory::Parse(uint16_t offset, DirEntry& out) const {
    const size_t pos = 4 * size_t{offset};
    const DiskEntryHeader h = ParseEntryHeader(
        std::span<const std::byte, kEntryHeaderSize>(m_bytes.data() + pos, kEntryHeaderSize));
    out.LeftOffset = h.Left;
    out.RightOffset = h.Right;
    out.StartSector = h.StartSector;
    out.FileSize = h.Size;
    out.Attributes = h.Attributes;
    out.NameLength = h.NameLength;
    out.Name.fill('\0');
    std::memcpy(out.Name.data(), m_bytes.data() + pos + kEntryHeaderSize, h.NameLength);
    out.TableSector = m_sector;
    out.TableOffset = static_cast<int32_t>(pos);
}

std::optional<DirEntry> Directory::Find(std::string_view rawName) const {
    const std::vector<uint16_t>& byName = m_byName.empty() ? m_order : m_byName;
    const auto at = std::lower_bound(byName.begin(), byName.end(), rawName,
                                     [this](uint16_t offset, std::string_view name) {
                                         return CompareNames(NameAt(offset), name) < 0;
                                     });
    if (at == byName.end() || !SameName(NameAt(*at), rawName)) return std::nullopt;
    DirEntry entry;
    Parse(*at, entry);
    return entry;
}

// A name no host file can have would be refused by one command and cut or split by the next
// (shown names stop at a zero byte), so it is damage for every command alike, found before any
// entry of the table is handed out.
void Directory::CheckNameRule(const DirEntry* folder) const {
    for (const uint16_t offset : m_order) {
        const std::string_view name = NameAt(offset);
        const std::optional<NameFault> fault = FindNameFault(name);
        if (!fault) continue;
        const std::string shown =
            fault->ShowName ? fmt::format(" (\"{}\")", base::PrintableCp1252(name)) : "";
        throw DamagedImage(fmt::format("damaged image: {} holds an entry whose name {}{}",
                                       FolderName(folder), fault->Why, shown));
    }
}

// Two entries the console takes for one name would land on one local file, the second silently
// replacing the first. Keeps the name order for Find when the table's own order is not it.
void Directory::SortAndCheckNames(const DirEntry* folder) {
    if (m_order.size() < 2) return;
    const auto before = [&](uint16_t a, uint16_t b) {
        return CompareNames(NameAt(a), NameAt(b)) < 0;
    };
    // A well-made table is already in name order; only a disordered one needs sorting.
    if (!std::is_sorted(m_order.begin(), m_order.end(), before)) {
        m_byName = m_order;
        std::sort(m_byName.begin(), m_byName.end(), before);
    }
    const std::vector<uint16_t>& byName = m_byName.empty() ? m_order : m_byName;
    for (size_t i = 1; i < byName.size(); ++i) {
        const std::string_view a = NameAt(byName[i - 1]);
        const std::string_view b = NameAt(byName[i]);
        if (CompareNames(a, b) != 0) continue;
        const std::string names = a == b
                                      ? fmt::format("\"{}\"", base::PrintableCp1252(a))
                                      : fmt::format("\"{}\" and \"{}\"", base::PrintableCp1252(a),
                                                    base::PrintableCp1252(b));
        throw DamagedImage(
            fmt::format("damaged image: {} holds two entries named {}", FolderName(folder), names));
    }
}

DirectoryReader::DirectoryReader(BlockSource& image)
    : m_image(image),
      m_imageSize(image.Size()),
      m_budget(std::max<int64_t>(m_imageSize, 0) / static_cast<int64_t>(kEntryHeaderSize) + 1) {}

Directory DirectoryReader::ReadRoot() {
    if (m_imageSize < kDescriptorOffset + kDescriptorRootSize + 4)
        throw DamagedImage("The image is too short to hold a volume descriptor");
    const RootLocation root = ReadRootLocation(m_image);
    return Read(root.Sector, root.Size, nullptr);
}

Directory DirectoryReader::Read(const DirEntry& folder) {
    return Read(folder.StartSector, folder.FileSize, &folder);
}

Directory DirectoryReader::Read(int64_t sector, int64_t size, const DirEntry* folder) {
    Directory table;
    table.m_sector = sector;
    if (size <= 0) return table;  // an empty folder: nothing inside is visited
    const int64_t start = sector * kSectorSize;
    if (start >= m_imageSize) {
        const std::string what =
            folder ? fmt::format("of folder \"{}\"", base::PrintableCp1252(folder->RawName()))
                   : std::string("of the root");
        throw DamagedImage(
            fmt::format("damaged image: the directory table {} lies at sector {}, past the end "
                        "of the image",
                        what, sector));
    }
    const int64_t want = std::min({size, kReachableTableBytes, m_imageSize - start});
    table.m_bytes.resize(static_cast<size_t>(want));
    // A short read is kept as it came: it is damage only where an entry needs the bytes.
    table.m_bytes.resize(m_image.ReadAt(start, table.m_bytes));

    const Reading reading{table, table.m_bytes, start, size, m_imageSize};
    table.m_order = FindOrder(reading, m_budget);
    table.CheckNameRule(folder);
    table.SortAndCheckNames(folder);
    return table;
}

void TableOwners::CheckFolder(const DirEntry& folder, int32_t depth) const {
    if (depth + 1 >= kMaxDepth) {
        throw DamagedImage(fmt::format("damaged image: folder \"{}\" lies more than {} levels deep",
                                       base::PrintableCp1252(folder.RawName()), kMaxDepth - 1));
    }
    if (folder.FileSize <= 0) return;  // an empty folder has no table to share
    const auto at = m_owners.find(folder.StartSector);
    if (at == m_owners.end() || at->second.Key == folder.Key()) return;
    // No folder is named "": the name rule refuses it.
    const std::string& owner = at->second.Name;
    const std::string first = owner.empty()
                                  ? std::string("the root folder")
                                  : fmt::format("folder \"{}\"", base::PrintableCp1252(owner));
    throw DamagedImage(
        fmt::format("damaged image: {} and {} share the directory table at sector {}", first,
                    FolderName(&folder), folder.StartSector));
}

void TableOwners::Claim(const Directory& table, const DirEntry* folder) {
    if (table.Count() == 0) return;
    // Keys are multiples of 4, so the root's can be no entry's.
    m_owners.emplace(table.Sector(), folder ? Owner{std::string(folder->RawName()), folder->Key()}
                                            : Owner{std::string(), 1});
}

}  // namespace pelta::image
