#include "image/Walk.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "image/DiskLayout.h"
#include "image/Names.h"

namespace pelta::image {

namespace {

// The farthest byte a 16-bit link can reach: an entry at the last offset with the longest name.
// Whatever a table's size says, nothing beyond this can belong to it.
constexpr int64_t kReachableTableBytes =
    4 * int64_t{0xFFFE} + static_cast<int64_t>(kEntryHeaderSize + kMaxNameLength);

// One directory table being walked: its bytes, read in one piece, and its entries in name
// order, found and checked before the first of them is handed out.
struct Table {
    int64_t Sector = 0;
    int64_t Start = 0;
    int64_t Size = 0;
    std::vector<std::byte> Bytes;  // what the image gave of the table's first Size bytes
    std::vector<uint16_t> Order;   // entry offsets (units of 4 bytes), in-order
    size_t Next = 0;
};

class Walker {
public:
    Walker(BlockSource& image, WalkState& state, WalkActions& actions)
        : m_image(image),
          m_state(state),
          m_actions(actions),
          m_imageSize(image.Size()),
          // Every entry takes at least 14 bytes of its own, so a longer walk can only come from
          // tables that overlap, which could otherwise multiply the work without bound.
          m_budget(std::max<int64_t>(m_imageSize, 0) / static_cast<int64_t>(kEntryHeaderSize) + 1) {
    }

    WalkEnd Run(int64_t rootTableSize) {
        m_state.Depth = 0;
        m_state.TableStart = m_state.TableSectors[0] * kSectorSize;
        m_tables.push_back(LoadTable(m_state.TableSectors[0], rootTableSize, nullptr));

        while (true) {
            if (m_actions.StopRequested()) return WalkEnd::Stopped;
            Table& table = m_tables.back();
            if (table.Next == table.Order.size()) {
                if (m_state.Depth == 0) {
                    m_actions.Complete(m_state);
                    return WalkEnd::Completed;
                }
                m_actions.Leave(m_state);
                m_tables.pop_back();
                --m_state.Depth;
                m_state.TableStart = m_state.TableSectors[m_state.Depth] * kSectorSize;
                continue;
            }
            DirEntry& entry = m_state.EntryStack[m_state.Depth];
            ParseEntry(table, table.Order[table.Next++], entry);
            if (entry.IsFolder()) {
                const DirEntry folder = entry;
                if (m_state.Depth + 1 >= kMaxDepth) {
                    throw DamagedImage(
                        fmt::format("damaged image: folder \"{}\" lies more than {} levels deep",
                                    base::PrintableCp1252(folder.RawName()), kMaxDepth - 1));
                }
                // A table reached a second time has the same entries as at its first visit, so
                // the sector alone tells, before anything is made for the folder.
                if (folder.FileSize > 0) CheckUnclaimed(folder);
                m_actions.Folder(m_state);
                m_state.TableSectors[m_state.Depth + 1] = folder.StartSector;
                ++m_state.Depth;
                m_state.TableStart = folder.StartSector * kSectorSize;
                m_tables.push_back(LoadTable(folder.StartSector, folder.FileSize, &folder));
            } else {
                m_actions.File(m_state);
                m_state.TableStart = m_state.TableSectors[m_state.Depth] * kSectorSize;
            }
        }
    }

private:
    static bool IsChild(uint16_t offset) { return offset != kNoChild && offset != kPaddingChild; }

    static std::string FolderName(const DirEntry* folder) {
        return folder ? fmt::format("folder \"{}\"", base::PrintableCp1252(folder->RawName()))
                      : std::string("the root folder");
    }

    Table LoadTable(int64_t sector, int64_t size, const DirEntry* folder) {
        Table table;
        table.Sector = sector;
        table.Start = sector * kSectorSize;
        table.Size = size;
        if (size <= 0) return table;  // an empty folder: nothing inside is visited
        if (table.Start >= m_imageSize) {
            const std::string what =
                folder ? fmt::format("of folder \"{}\"", base::PrintableCp1252(folder->RawName()))
                       : std::string("of the root");
            throw DamagedImage(
                fmt::format("damaged image: the directory table {} lies at sector {}, past the end "
                            "of the image",
                            what, sector));
        }
        const int64_t want = std::min({size, kReachableTableBytes, m_imageSize - table.Start});
        table.Bytes.resize(static_cast<size_t>(want));
        // A short read is kept as it came: it is damage only where an entry needs the bytes.
        table.Bytes.resize(m_image.ReadAt(table.Start, table.Bytes));

        FindOrder(table);
        CheckNameRule(table, folder);
        CheckNames(table, folder);
        if (!table.Order.empty()) ClaimTable(table, folder);
        return table;
    }

    // The in-order traversal of the table's tree, rooted at its first entry (the one place where
    // offset 0 is real), so the smallest name comes first.
    void FindOrder(Table& table) {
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
                        table.Sector, 4 * int64_t{offset}));
                }
                word |= bit;
                DiskEntryHeader h;
                if (!CheckEntry(table, offset, h)) return;  // an empty slot is not an entry
                if (--m_budget < 0) {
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
            table.Order.push_back(offset);
            if (IsChild(right)) pushLeft(right);
        }
    }

    static std::string_view NameAt(const Table& table, uint16_t offset) {
        const size_t pos = 4 * size_t{offset};
        const auto length = std::to_integer<size_t>(table.Bytes[pos + 13]);
        return {reinterpret_cast<const char*>(table.Bytes.data() + pos + kEntryHeaderSize), length};
    }

    // A name no host file can have would be refused by one command and cut or split by the
    // next (shown names stop at a zero byte), so it is damage for every command alike, found
    // before any entry of the table is handed out.
    static void CheckNameRule(const Table& table, const DirEntry* folder) {
        for (const uint16_t offset : table.Order) {
            const std::string_view name = NameAt(table, offset);
            const std::optional<NameFault> fault = FindNameFault(name);
            if (!fault) continue;
            const std::string shown =
                fault->ShowName ? fmt::format(" (\"{}\")", base::PrintableCp1252(name)) : "";
            throw DamagedImage(fmt::format("damaged image: {} holds an entry whose name {}{}",
                                           FolderName(folder), fault->Why, shown));
        }
    }

    // Two entries the console takes for one name would land on one local file, the second
    // silently replacing the first.
    static void CheckNames(const Table& table, const DirEntry* folder) {
        if (table.Order.size() < 2) return;
        const auto before = [&](uint16_t a, uint16_t b) {
            return CompareNames(NameAt(table, a), NameAt(table, b)) < 0;
        };
        // A well-made table is already in name order; only a disordered one needs sorting.
        std::vector<uint16_t> sorted;
        const std::vector<uint16_t>* byName = &table.Order;
        if (!std::is_sorted(table.Order.begin(), table.Order.end(), before)) {
            sorted = table.Order;
            std::sort(sorted.begin(), sorted.end(), before);
            byName = &sorted;
        }
        for (size_t i = 1; i < byName->size(); ++i) {
            const std::string_view a = NameAt(table, (*byName)[i - 1]);
            const std::string_view b = NameAt(table, (*byName)[i]);
            if (CompareNames(a, b) != 0) continue;
            const std::string names =
                a == b ? fmt::format("\"{}\"", base::PrintableCp1252(a))
                       : fmt::format("\"{}\" and \"{}\"", base::PrintableCp1252(a),
                                     base::PrintableCp1252(b));
            throw DamagedImage(fmt::format("damaged image: {} holds two entries named {}",
                                           FolderName(folder), names));
        }
    }

    // A table reached from two folders would be walked, and extracted, once for each; folders
    // that share tables can multiply that without bound.
    void ClaimTable(const Table& table, const DirEntry* folder) {
        m_owners.emplace(table.Sector, folder ? std::string(folder->RawName()) : std::string());
    }

    void CheckUnclaimed(const DirEntry& folder) const {
        const auto at = m_owners.find(folder.StartSector);
        if (at == m_owners.end()) return;
        const std::string first =
            at->second.empty() && at->first == m_state.TableSectors[0]
                ? std::string("the root folder")
                : fmt::format("folder \"{}\"", base::PrintableCp1252(at->second));
        throw DamagedImage(
            fmt::format("damaged image: {} and {} share the directory table at sector {}", first,
                        FolderName(&folder), folder.StartSector));
    }

    // Checks every bound of the entry at offset (in units of 4 bytes) and reads its header.
    // Returns false for a slot of padding.
    bool CheckEntry(const Table& table, uint16_t offset, DiskEntryHeader& h) const {
        const int64_t pos = 4 * int64_t{offset};
        const int64_t headerEnd = pos + static_cast<int64_t>(kEntryHeaderSize);
        const auto got = static_cast<int64_t>(table.Bytes.size());
        if (pos >= table.Size) {
            throw DamagedImage(fmt::format(
                "damaged image: an entry offset (byte {}) lies outside the {}-byte directory "
                "table at sector {}",
                pos, table.Size, table.Sector));
        }
        if (headerEnd > table.Size) ThrowPastTable(table, pos);
        if (table.Start + headerEnd > m_imageSize) ThrowPastImage(table, pos);
        if (headerEnd > got) ThrowShortRead(table, pos);

        const std::span<const std::byte, kEntryHeaderSize> header(table.Bytes.data() + pos,
                                                                  kEntryHeaderSize);
        if (IsEmptySlot(header)) return false;
        h = ParseEntryHeader(header);
        const int64_t nameEnd = headerEnd + h.NameLength;
        if (nameEnd > table.Size) ThrowPastTable(table, pos);
        if (table.Start + nameEnd > m_imageSize) ThrowPastImage(table, pos);
        if (nameEnd > got) ThrowShortRead(table, pos);
        return true;
    }

    // Copies the entry at offset, already checked by CheckEntry, into out.
    static void ParseEntry(const Table& table, uint16_t offset, DirEntry& out) {
        const size_t pos = 4 * size_t{offset};
        const DiskEntryHeader h = ParseEntryHeader(std::span<const std::byte, kEntryHeaderSize>(
            table.Bytes.data() + pos, kEntryHeaderSize));
        out.LeftOffset = h.Left;
        out.RightOffset = h.Right;
        out.StartSector = h.StartSector;
        out.FileSize = h.Size;
        out.Attributes = h.Attributes;
        out.NameLength = h.NameLength;
        out.Name.fill('\0');
        std::memcpy(out.Name.data(), table.Bytes.data() + pos + kEntryHeaderSize, h.NameLength);
    }

    [[noreturn]] static void ThrowPastTable(const Table& table, int64_t pos) {
        throw DamagedImage(fmt::format(
            "damaged image: the entry at byte {} of the directory table at sector {} runs past "
            "the table's end ({} bytes)",
            pos, table.Sector, table.Size));
    }
    [[noreturn]] static void ThrowPastImage(const Table& table, int64_t pos) {
        throw DamagedImage(fmt::format(
            "damaged image: the entry at byte {} of the directory table at sector {} runs past "
            "the end of the image",
            pos, table.Sector));
    }
    [[noreturn]] static void ThrowShortRead(const Table& table, int64_t pos) {
        throw DamagedImage(fmt::format(
            "damaged image: reading the entry at byte {} of the directory table at sector {} "
            "returned fewer bytes than asked",
            pos, table.Sector));
    }

    BlockSource& m_image;
    WalkState& m_state;
    WalkActions& m_actions;
    int64_t m_imageSize;
    int64_t m_budget;
    std::vector<Table> m_tables;
    // The folder (by raw name; empty for the root) whose table starts at each sector.
    std::map<int64_t, std::string> m_owners;
};

}  // namespace

WalkEnd Walk(BlockSource& image, WalkState& state, int64_t rootTableSize, WalkActions& actions) {
    Walker walker(image, state, actions);
    return walker.Run(rootTableSize);
}

}  // namespace pelta::image
