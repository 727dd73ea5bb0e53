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
    Walker(BlockSource& image, WalkState& state, WalkActions& actions)
        : m_reader(image), m_state(state), m_actions(actions) {}

    WalkEnd Run(int64_t rootTableSize) {
        m_state.Depth = 0;
        m_state.TableStart = m_state.TableSectors[0] * kSectorSize;
        m_tables.push_back(
            Load(m_reader.ReadRoot(m_state.TableSectors[0], rootTableSize), nullptr));

        while (true) {
            if (m_actions.StopRequested()) return WalkEnd::Stopped;
            Table& table = m_tables.back();
            if (table.Next == table.Entries.Count()) {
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
            table.Entries.Get(table.Next++, entry);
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
                m_tables.push_back(Load(m_reader.Read(folder), &folder));
            } else {
                m_actions.File(m_state);
                m_state.TableStart = m_state.TableSectors[m_state.Depth] * kSectorSize;
            }
        }
    }

private:
    static std::string FolderName(const DirEntry* folder) {
        return folder ? fmt::format("folder \"{}\"", base::PrintableCp1252(folder->RawName()))
                      : std::string("the root folder");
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
        const std::string first =
            at->second.empty() && at->first == m_state.TableSectors[0]
                ? std::string("the root folder")
                : fmt::format("folder \"{}\"", base::PrintableCp1252(at->second));
        throw DamagedImage(
            fmt::format("damaged image: {} and {} share the directory table at sector {}", first,
                        FolderName(&folder), folder.StartSector));
    }

    DirectoryReader m_reader;
    WalkState& m_state;
    WalkActions& m_actions;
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
