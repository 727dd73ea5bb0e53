#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/BlockSource.h"
#include "image/DirEntry.h"

namespace pelta::image {

// One directory table, read in one piece and checked whole before any of its entries is handed
// out: every offset and length against the table and the image, loops of links, empty slots,
// the name rule (image/Names) and two names the console takes for one. Its entries come in the
// table's in-order, which is name order in a well-made table.
class Directory {
public:
    int64_t Sector() const { return m_sector; }
    size_t Count() const { return m_order.size(); }

    // Entry i in the table's order, with where it was found. i < Count().
    void Get(size_t i, DirEntry& out) const { Parse(m_order[i], out); }
    DirEntry At(size_t i) const {
        DirEntry entry;
        Get(i, entry);
        return entry;
    }

    // The entry the console finds under rawName (its name comparison), in O(log n) comparisons.
    std::optional<DirEntry> Find(std::string_view rawName) const;

private:
    friend class DirectoryReader;

    std::string_view NameAt(uint16_t offset) const;
    void Parse(uint16_t offset, DirEntry& out) const;
    void CheckNameRule(const DirEntry* folder) const;
    void SortAndCheckNames(const DirEntry* folder);

    int64_t m_sector = 0;
    std::vector<std::byte> m_bytes;  // what the image gave of the table's first bytes
    std::vector<uint16_t> m_order;   // entry offsets (units of 4 bytes), in-order
    // The same offsets in name order when the in-order is not (a disordered table); else empty.
    std::vector<uint16_t> m_byName;
};

// Reads the directory tables of one image, each in one read. Throws pelta::DamagedImage naming
// the folder and what is wrong when a table cannot be read safely.
class DirectoryReader {
public:
    explicit DirectoryReader(BlockSource& image);

    // The root folder's table, where the volume descriptor places it. Refuses an image too
    // short to hold a descriptor.
    Directory ReadRoot();
    // The table of a folder entry of this image.
    Directory Read(const DirEntry& folder);

private:
    Directory Read(int64_t sector, int64_t size, const DirEntry* folder);

    BlockSource& m_image;
    int64_t m_imageSize;
    // Entries the image still has room for, over every table this reader reads: every entry
    // takes at least 14 bytes of its own, so more can only come from tables that overlap, which
    // could otherwise multiply the work without bound.
    int64_t m_budget;
};

// The tables a walk or a lookup has entered and the folders they belong to, so that a folder is
// entered only where it can be walked safely.
class TableOwners {
public:
    // Throws pelta::DamagedImage when the folder entry, at depth, cannot be entered: its
    // entries would lie deeper than the walk goes, or its table was entered from another folder
    // (it would be walked, and extracted, once for each, and folders that share tables can
    // multiply that without bound). A table reached a second time has the same entries as at
    // its first visit, so the sector alone tells, before anything is made for the folder. The
    // folder that claimed the table may enter it again (a mount reads a table each time it is
    // browsed).
    void CheckFolder(const DirEntry& folder, int32_t depth) const;
    // The table was entered, from folder (null: the root's).
    void Claim(const Directory& table, const DirEntry* folder);

private:
    struct Owner {
        std::string Name;  // raw; empty for the root
        uint64_t Key = 0;  // DirEntry::Key(); for the root one no entry has
    };
    // The folder whose table starts at each sector.
    std::map<int64_t, Owner> m_owners;
};

}  // namespace pelta::image
