#include "image/Walk.h"

#include <utility>
#include <vector>

#include "base/Error.h"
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
        // A file's data read as a table would be taken for entries.
        if (!below.empty() && !below.back().IsFolder())
            throw Error("The walk starts in a folder, not in a file");
        EntryStack.assign(below.begin(), below.end());
        Depth = static_cast<int32_t>(below.size());
        Enter(below.empty() ? m_reader.ReadRoot() : m_reader.Read(below.back()),
              below.empty() ? nullptr : &below.back());
        const int32_t startDepth = Depth;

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
            m_owners.CheckFolder(entry, Depth);
            m_actions.Folder(Step());
            ++Depth;
            Enter(m_reader.Read(entry), &entry);
        }
    }

private:
    // The entry EntryStack[Depth] and the folders above it.
    WalkStep Step() const {
        return {std::span<const DirEntry>(EntryStack.data(), static_cast<size_t>(Depth) + 1)};
    }

    // Starts on the table at Depth, whose entries go into EntryStack[Depth].
    void Enter(Directory entries, const DirEntry* folder) {
        m_owners.Claim(entries, folder);
        m_tables.push_back(Table{std::move(entries)});
        m_actions.Table(m_tables.back().Entries);
        EntryStack.emplace_back();
    }

    DirectoryReader m_reader;
    WalkActions& m_actions;
    // The entry last read at each depth, from the root down; Depth is the current one's.
    std::vector<DirEntry> EntryStack;
    int32_t Depth = 0;
    std::vector<Table> m_tables;  // the table being walked at each depth from the start
    TableOwners m_owners;
};

}  // namespace

WalkEnd Walk(BlockSource& image, WalkActions& actions, std::span<const DirEntry> below) {
    Walker walker(image, actions);
    return walker.Run(below);
}

}  // namespace pelta::image
