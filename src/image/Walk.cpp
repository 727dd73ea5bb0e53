#include "image/Walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "image/DiskLayout.h"
#include "image/Error.h"
#include "image/Printable.h"

namespace pelta::image {

namespace {

// One directory table being walked: its place, and the in-order traversal of its tree.
struct Table {
    int64_t Sector = 0;
    int64_t Start = 0;
    int64_t Size = 0;
    // Entries whose left subtree has been pushed and which wait to be visited, kept as read so
    // that no entry is read from the image twice.
    std::vector<DirEntry> Pending;
    // One bit per possible offset: a second visit means the tree loops.
    std::vector<uint64_t> Visited;
    bool HasNext = false;  // the right subtree of the entry just visited is still to be pushed
    uint16_t Next = 0;
};

class Walker {
public:
    Walker(BlockSource& image, WalkState& state, WalkActions& actions)
        : m_image(image),
          m_state(state),
          m_actions(actions),
          m_imageSize(image.Size()),
          // Every entry takes at least 14 bytes of its own, so a longer walk can only come from
          // folders that share tables, which could otherwise multiply the work without bound.
          m_budget(std::max<int64_t>(m_imageSize, 0) / static_cast<int64_t>(kEntryHeaderSize) + 1) {
    }

    WalkEnd Run(int64_t rootTableSize) {
        m_state.Depth = 0;
        m_state.TableStart = m_state.TableSectors[0] * kSectorSize;
        EnterTable(m_state.TableSectors[0], rootTableSize, nullptr);

        while (true) {
            if (m_actions.StopRequested()) return WalkEnd::Stopped;
            Table& table = m_tables.back();
            if (table.HasNext) {
                table.HasNext = false;
                PushLeftSpine(table, table.Next);
            }
            if (table.Pending.empty()) {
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
            entry = table.Pending.back();
            table.Pending.pop_back();
            if (IsChild(static_cast<uint16_t>(entry.RightOffset))) {
                table.HasNext = true;
                table.Next = static_cast<uint16_t>(entry.RightOffset);
            }
            if (entry.IsFolder()) {
                const DirEntry folder = entry;
                if (m_state.Depth + 1 >= kMaxDepth) {
                    throw DamagedImage(
                        fmt::format("damaged image: folder \"{}\" lies more than {} levels deep",
                                    PrintableCp1252(folder.RawName()), kMaxDepth - 1));
                }
                m_actions.Folder(m_state);
                m_state.TableSectors[m_state.Depth + 1] = folder.StartSector;
                ++m_state.Depth;
                m_state.TableStart = folder.StartSector * kSectorSize;
                EnterTable(folder.StartSector, folder.FileSize, &folder);
            } else {
                m_actions.File(m_state);
                m_state.TableStart = m_state.TableSectors[m_state.Depth] * kSectorSize;
            }
        }
    }

private:
    static bool IsChild(uint16_t offset) { return offset != kNoChild && offset != kPaddingChild; }

    void EnterTable(int64_t sector, int64_t size, const DirEntry* folder) {
        Table table;
        table.Sector = sector;
        table.Start = sector * kSectorSize;
        table.Size = size;
        m_tables.push_back(std::move(table));
        if (size <= 0) return;  // an empty folder: nothing inside is visited
        if (m_tables.back().Start >= m_imageSize) {
            const std::string what =
                folder ? fmt::format("of folder \"{}\"", PrintableCp1252(folder->RawName()))
                       : std::string("of the root");
            throw DamagedImage(
                fmt::format("damaged image: the directory table {} lies at sector {}, past the end "
                            "of the image",
                            what, sector));
        }
        Table& added = m_tables.back();
        added.Visited.assign(65536 / 64, 0);
        // The table's tree is rooted at its first entry, the one place where offset 0 is real.
        PushLeft(added, 0);
    }

    void PushLeftSpine(Table& table, uint16_t offset) {
        if (IsChild(offset)) PushLeft(table, offset);
    }

    // Pushes offset and its chain of left children, so the smallest name is visited first.
    void PushLeft(Table& table, uint16_t offset) {
        DirEntry entry;
        while (true) {
            uint64_t& word = table.Visited[offset / 64];
            const uint64_t bit = uint64_t{1} << (offset % 64);
            if (word & bit) {
                throw DamagedImage(fmt::format(
                    "damaged image: the directory table at sector {} reaches the entry at byte {} "
                    "twice (its links form a loop)",
                    table.Sector, 4 * int64_t{offset}));
            }
            word |= bit;
            if (!ReadEntry(table, offset, entry)) return;  // an empty slot is not an entry
            if (--m_budget < 0) {
                throw DamagedImage(
                    "damaged image: the directory tables hold more entries than the image has "
                    "room for");
            }
            table.Pending.push_back(entry);
            const auto left = static_cast<uint16_t>(entry.LeftOffset);
            if (!IsChild(left)) return;
            offset = left;
        }
    }

    // Reads the entry at offset (in units of 4 bytes) of table into out, checking every bound.
    // Returns false for a slot of padding.
    bool ReadEntry(const Table& table, uint16_t offset, DirEntry& out) {
        const int64_t pos = 4 * int64_t{offset};
        const int64_t headerEnd = pos + static_cast<int64_t>(kEntryHeaderSize);
        if (pos >= table.Size) {
            throw DamagedImage(fmt::format(
                "damaged image: an entry offset (byte {}) lies outside the {}-byte directory "
                "table at sector {}",
                pos, table.Size, table.Sector));
        }
        if (headerEnd > table.Size) ThrowPastTable(table, pos);
        if (table.Start + headerEnd > m_imageSize) ThrowPastImage(table, pos);

        std::array<std::byte, kEntryHeaderSize + kMaxNameLength> buffer;
        const int64_t want = std::min<int64_t>({static_cast<int64_t>(buffer.size()),
                                                table.Size - pos, m_imageSize - table.Start - pos});
        const size_t got =
            m_image.ReadAt(table.Start + pos, std::span(buffer.data(), static_cast<size_t>(want)));
        if (got < kEntryHeaderSize) ThrowShortRead(table, pos);

        const std::span<const std::byte, kEntryHeaderSize> header(buffer.data(), kEntryHeaderSize);
        if (IsEmptySlot(header)) return false;
        const DiskEntryHeader h = ParseEntryHeader(header);
        const int64_t nameEnd = headerEnd + h.NameLength;
        if (nameEnd > table.Size) ThrowPastTable(table, pos);
        if (table.Start + nameEnd > m_imageSize) ThrowPastImage(table, pos);
        if (got < kEntryHeaderSize + h.NameLength) ThrowShortRead(table, pos);

        out.LeftOffset = h.Left;
        out.RightOffset = h.Right;
        out.StartSector = h.StartSector;
        out.FileSize = h.Size;
        out.Attributes = h.Attributes;
        out.NameLength = h.NameLength;
        out.Name.fill('\0');
        std::memcpy(out.Name.data(), buffer.data() + kEntryHeaderSize, h.NameLength);
        return true;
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
};

}  // namespace

WalkEnd Walk(BlockSource& image, WalkState& state, int64_t rootTableSize, WalkActions& actions) {
    Walker walker(image, state, actions);
    return walker.Run(rootTableSize);
}

}  // namespace pelta::image
