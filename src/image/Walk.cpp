#include "image/Walk.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "image/Directory.h"

namespace pelta::image {

namespace {

// One directory table being walked, and the next of its entries to hand out.
struct Table {
    Directory Entries;
    size_t Next = 0;
};

class Walker {
public:
    Walker(BlockSource& image, WalkActions& actions) : m_reader(image), m_actions(actions) {}

    WalkEnd Run(std::span<const DirEntry> below) {
        EntryStack.assign(below.begin(), below.end());
        Depth = static_cast<int32_t>(below.size());
        m_tables.push_back(below.empty() ? Load(m_reader.ReadRoot(), nullptr)
                                         : Load(m_reader.Read(below.back()), &below.back()));
        const int32_t startDepth = Depth;
        EntryStack.emplace_back();

        while (true) {
            if (m_actions.StopRequested()) return WalkEnd::Stopped;
            Table& table = m_tables.back();
            if (table.Next == table.Entries.Count()) {
                if (Depth == startDepth) {
                    m_actions.Complete();
                    return WalkEnd::Completed;
                }
                m_tables.pop_back();
                EntryStack.pop_back();
                --Depth;
                m_actions.Leave(Step());
                continue;
            }
            DirEntry& entry = EntryStack.back();
            table.Entries.Get(table.Next++, entry);
            if (!entry.IsFolder()) {
                m_actions.File(Step());
                continue;
            }
            if (Depth + 1 >= kMaxDepth) {
                throw DamagedImage(
                    fmt::format("damaged image: folder \"{}\" lies more than {} levels deep",
                                base::PrintableCp1252(entry.RawName()), kMaxDepth - 1));
            }
            // A table reached a second time has the same entries as at its first visit, so the
            // sector alone tells, before anything is made for the folder.
            if (entry.FileSize > 0) CheckUnclaimed(entry);
            m_actions.Folder(Step());
            Table inside = Load(m_reader.Read(entry), &entry);
            m_tables.push_back(std::move(inside));
            EntryStack.emplace_back();
            ++Depth;
        }
    }

private:
    // The entry EntryStack[Depth] and the folders above it.
    WalkStep Step() const {
        return {std::span<const DirEntry>(EntryStack.data(), static_cast<size_t>(Depth) + 1)};
    }

    // A table reached from two folders would be walked, and extracted, once for each; folders
    // that share tables can multiply that without bound.
    Table Load(Directory entries, const DirEntry* folder) {
        if (entries.Count() > 0)
            m_owners.emplace(entries.Sector(),
                             folder ? std::string(folder->RawName()) : std::string());
        return Table{std::move(entries)};
    }

    void CheckUnclaimed(const DirEntry& folder) const {
        const auto at = m_owners.find(folder.StartSector);
        if (at == m_owners.end()) return;
        // No folder is named "": the name rule refuses it.
        const std::string first =
            at->second.empty() ? std::string("the root folder")
                               : fmt::format("folder \"{}\"", base::PrintableCp1252(at->second));
        throw DamagedImage(fmt::format(
            "damaged image: {} and folder \"{}\" share the directory table at sector {}", first,
            base::PrintableCp1252(folder.RawName()), folder.StartSector));
    }

    DirectoryReader m_reader;
    WalkActions& m_actions;
    // The entry last read at each depth, from the root down; Depth is the current one's.
    std::vector<DirEntry> EntryStack;
    int32_t Depth = 0;
    std::vector<Table> m_tables;  // the table being walked at each depth from the start
    // The folder (by raw name; empty for the root) whose table starts at each sector.
    std::map<int64_t, std::string> m_owners;
};

}  // namespace

WalkEnd Walk(BlockSource& image, WalkActions& actions, std::span<const DirEntry> below) {
    Walker walker(image, actions);
    return walker.Run(below);
}

}  // namespace pelta::image
