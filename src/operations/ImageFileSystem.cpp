#include "operations/ImageFileSystem.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/Printable.h"
#include "image/Extent.h"
#include "image/ImagePath.h"
#include "image/Volume.h"

namespace pelta::operations {

namespace {

// Tables kept for the lookups and listings that follow: a folder being browsed is met again
// at once (each name in it is looked up on its own), and a big table costs as much to check
// again as to read.
constexpr int64_t kTableBudget = int64_t{4} << 20;

// Keys are multiples of 4 (from 0), so moved by 2 none is the root's number, nor 0, which a
// file system never hands out.
uint64_t InodeOf(const image::DirEntry& entry) {
    return entry.Key() + 2;
}

FsNode NodeOf(const image::DirEntry& entry) {
    return {InodeOf(entry), entry.IsFolder(), entry.FileSize};
}

constexpr uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochGap = 11'644'473'600;

}  // namespace

FsTime UnixTimeOf(uint64_t fileTime) {
    if (fileTime == 0) return {};
    return {static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochGap,
            static_cast<int32_t>(fileTime % kTicksPerSecond * 100)};
}

std::string FsListing::Name(size_t i) const {
    return base::Cp1252ToUtf8(m_table->At(i).RawName());
}

FsNode FsListing::Node(size_t i) const {
    return NodeOf(m_table->At(i));
}

ImageFileSystem::ImageFileSystem(image::BlockSource& image)
    : m_image(image),
      m_time(UnixTimeOf(image::ReadVolumeTime(image))),
      m_rootSize(image::ReadRootLocation(image).Size) {
    // A mount of an image whose root cannot be read would show nothing: refused here.
    TableOf(kRootInode);
}

std::optional<FsNode> ImageFileSystem::Node(uint64_t inode) const {
    if (inode == kRootInode) return FsNode{kRootInode, true, m_rootSize};
    const auto at = m_nodes.find(inode);
    if (at == m_nodes.end()) return std::nullopt;
    return NodeOf(at->second.Entry);
}

const ImageFileSystem::Held& ImageFileSystem::FolderOf(uint64_t inode) const {
    static const Held root{{}, kRootInode, -1, 0};
    if (inode == kRootInode) return root;
    const auto at = m_nodes.find(inode);
    if (at == m_nodes.end() || !at->second.Entry.IsFolder())
        throw Error(fmt::format("no folder has the inode number {}", inode));
    return at->second;
}

const ImageFileSystem::Held& ImageFileSystem::FileOf(uint64_t inode) const {
    const auto at = m_nodes.find(inode);
    if (at == m_nodes.end() || at->second.Entry.IsFolder())
        throw Error(fmt::format("no file has the inode number {}", inode));
    return at->second;
}

std::shared_ptr<const image::Directory> ImageFileSystem::TableOf(uint64_t folder) {
    for (auto at = m_tables.begin(); at != m_tables.end(); ++at) {
        if (at->Folder != folder) continue;
        m_tables.splice(m_tables.begin(), m_tables, at);
        return m_tables.front().Table;
    }
    const Held& held = FolderOf(folder);
    // A reader of its own for each table: a reader's budget of entries counts the tables of
    // one walk, and a mount reads the same tables again for as long as it is browsed.
    image::DirectoryReader reader(m_image);
    std::shared_ptr<const image::Directory> table;
    if (folder == kRootInode) {
        table = std::make_shared<const image::Directory>(reader.ReadRoot());
        m_owners.Claim(*table, nullptr);
    } else {
        m_owners.CheckFolder(held.Entry, held.Depth);
        table = std::make_shared<const image::Directory>(reader.Read(held.Entry));
        m_owners.Claim(*table, &held.Entry);
    }
    const int64_t size = folder == kRootInode ? m_rootSize : held.Entry.FileSize;
    const int64_t bytes = std::clamp<int64_t>(size, 64, static_cast<int64_t>(image::kTableReach));
    m_tables.push_front({folder, table, bytes});
    m_tableBytes += bytes;
    while (m_tableBytes > kTableBudget && m_tables.size() > 1) {
        m_tableBytes -= m_tables.back().Bytes;
        m_tables.pop_back();
    }
    return table;
}

std::optional<FsNode> ImageFileSystem::LookUp(uint64_t folder, std::string_view name) {
    const std::shared_ptr<const image::Directory> table = TableOf(folder);
    const std::optional<std::string> raw = image::StoredName(name);
    if (!raw) return std::nullopt;
    const std::optional<image::DirEntry> entry = table->Find(*raw);
    if (!entry) return std::nullopt;
    return Take(*entry, folder);
}

FsNode ImageFileSystem::Hold(const FsListing& listing, size_t i) {
    return Take(listing.m_table->At(i), listing.Folder());
}

FsNode ImageFileSystem::Take(const image::DirEntry& entry, uint64_t folder) {
    const auto [at, made] = m_nodes.try_emplace(InodeOf(entry));
    if (made) at->second = {entry, folder, FolderOf(folder).Depth + 1, 0};
    ++at->second.References;
    return NodeOf(entry);
}

void ImageFileSystem::Forget(uint64_t inode, uint64_t count) {
    const auto at = m_nodes.find(inode);
    if (at == m_nodes.end()) return;
    uint64_t& references = at->second.References;
    references -= std::min(count, references);
    if (references == 0) m_nodes.erase(at);
}

std::shared_ptr<const FsListing> ImageFileSystem::List(uint64_t folder) {
    std::shared_ptr<const image::Directory> table = TableOf(folder);
    return std::make_shared<const FsListing>(std::move(table), folder, FolderOf(folder).Parent);
}

void ImageFileSystem::Open(uint64_t file) {
    const Held& held = FileOf(file);
    image::CheckExtent(m_image, held.Entry, "Cannot read", ShownPath(file));
}

size_t ImageFileSystem::Read(uint64_t file, int64_t offset, std::span<std::byte> out) {
    const image::DirEntry& entry = FileOf(file).Entry;
    if (offset < 0) throw Error(fmt::format("a read at byte {} of {}", offset, ShownPath(file)));
    if (offset >= entry.FileSize) return 0;
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(out.size()), entry.FileSize - offset));
    const int64_t start = entry.StartSector * image::kSectorSize;
    if (m_image.ReadAt(start + offset, out.first(want)) < want) {
        // The image was cut short since the file was opened.
        image::ThrowCutShort("Cannot read", ShownPath(file),
                             std::clamp<int64_t>(m_image.Size() - start, 0, entry.FileSize),
                             entry.FileSize);
    }
    return want;
}

std::string ImageFileSystem::ShownPath(uint64_t inode) const {
    if (inode == kRootInode) return "/";
    std::vector<std::string> names;
    // Each parent lies one level up, so the chain ends at the root; a forgotten parent (which a
    // kernel never leaves below a node it still holds) ends it too.
    for (auto at = m_nodes.find(inode); at != m_nodes.end(); at = m_nodes.find(at->second.Parent))
        names.push_back(base::PrintableCp1252(at->second.Entry.RawName()));
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        path += (path.empty() ? "" : "/") + *name;
    return path;
}

}  // namespace pelta::operations
