#include "operations/ImageFileSystem.h"

#include <sys/stat.h>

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
// How far ahead of a file read on the image is asked for.
constexpr int64_t kFetchAhead = int64_t{8} << 20;
// How much of the tables of the folders in a folder being browsed is asked for ahead, and the
// gap between two tables that is asked for with them rather than in a call of its own.
constexpr int64_t kTablesAhead = int64_t{1} << 20;
constexpr int64_t kTablesGap = int64_t{64} << 10;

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
    CachedOf(kRootInode);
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

ImageFileSystem::CachedTable& ImageFileSystem::CachedOf(uint64_t folder) {
    for (auto at = m_tables.begin(); at != m_tables.end(); ++at) {
        if (at->Folder != folder) continue;
        m_tables.splice(m_tables.begin(), m_tables, at);
        return m_tables.front();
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
    return m_tables.front();
}

// A folder being browsed (ls -R, find, a file manager) has the folders it holds entered next:
// their tables are asked for at once, so that a disk fetches them side by side, without the
// answer waiting for any, instead of one seek a request. Once while the table is kept, within
// a budget, neighbouring tables in one call.
std::shared_ptr<const image::Directory> ImageFileSystem::BrowsedTable(uint64_t folder) {
    CachedTable& cached = CachedOf(folder);
    std::shared_ptr<const image::Directory> table = cached.Table;
    if (cached.TablesBelowFetched) return table;
    cached.TablesBelowFetched = true;
    struct Span {
        int64_t Start = 0;
        int64_t End = 0;
    };
    std::vector<Span> spans;
    image::DirEntry entry;
    for (size_t i = 0; i < table->Count(); ++i) {
        table->Get(i, entry);
        if (!entry.IsFolder() || entry.FileSize <= 0) continue;
        const int64_t start = entry.StartSector * image::kSectorSize;
        const int64_t size =
            std::min<int64_t>(entry.FileSize, static_cast<int64_t>(image::kTableReach));
        if (start < 0 || start >= m_image.Size()) continue;  // the table's read will say so
        spans.push_back({start, std::min(start + size, m_image.Size())});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.Start < b.Start; });
    int64_t left = kTablesAhead;
    const auto fetch = [&](const Span& s) {
        const int64_t size = std::min(s.End - s.Start, left);
        m_image.FetchAhead(s.Start, size);
        left -= size;
    };
    std::optional<Span> pending;
    for (const Span& s : spans) {
        if (left <= 0) break;
        if (pending && s.Start <= pending->End + kTablesGap) {
            pending->End = std::max(pending->End, s.End);
            continue;
        }
        if (pending) fetch(*pending);
        pending = s;
    }
    if (pending && left > 0) fetch(*pending);
    return table;
}

std::optional<FsNode> ImageFileSystem::LookUp(uint64_t folder, std::string_view name) {
    const std::shared_ptr<const image::Directory> table = BrowsedTable(folder);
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
    std::shared_ptr<const image::Directory> table = BrowsedTable(folder);
    return std::make_shared<const FsListing>(std::move(table), folder, FolderOf(folder).Parent);
}

void ImageFileSystem::Open(uint64_t file) {
    const Held& held = FileOf(file);
    image::CheckExtent(m_image, held.Entry, "Cannot read", ShownPath(file));
}

ImageFileSystem::Range ImageFileSystem::RangeOf(const image::DirEntry& entry, uint64_t file,
                                                int64_t offset, size_t size) const {
    if (offset < 0) throw Error(fmt::format("a read at byte {} of {}", offset, ShownPath(file)));
    const int64_t start = entry.StartSector * image::kSectorSize;
    if (offset >= entry.FileSize) return {start + entry.FileSize, 0};
    return {start + offset, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size),
                                                                  entry.FileSize - offset))};
}

// A file read on from where its last read ended (cat, cp, a player) has the image's next bytes
// asked for ahead, so that the disk works while a reply travels and the reader takes it: the
// system's own read-ahead of the image may follow each read only a little way.
void ImageFileSystem::FetchAhead(uint64_t file, const Range& read) {
    const int64_t end = read.Start + static_cast<int64_t>(read.Size);
    const bool onward = file == m_readingFile && read.Start == m_readEnd;
    m_readingFile = file;
    m_readEnd = end;
    if (!onward) {
        m_fetchedTo = end;
        return;
    }
    // Asked again once half of what was asked for is taken, in one call for the rest.
    if (m_fetchedTo - end > kFetchAhead / 2) return;
    const image::DirEntry& entry = FileOf(file).Entry;
    const int64_t fileEnd = entry.StartSector * image::kSectorSize + entry.FileSize;
    const int64_t from = std::max(m_fetchedTo, end);
    const int64_t to = std::min(fileEnd, end + kFetchAhead);
    if (to > from) m_image.FetchAhead(from, to - from);
    m_fetchedTo = std::max(m_fetchedTo, to);
}

size_t ImageFileSystem::Read(uint64_t file, int64_t offset, std::span<std::byte> out) {
    const image::DirEntry& entry = FileOf(file).Entry;
    const Range range = RangeOf(entry, file, offset, out.size());
    if (range.Size == 0) return 0;
    FetchAhead(file, range);
    const size_t got = m_image.ReadAt(range.Start, out.first(range.Size));
    if (got < range.Size) {
        // The image was cut short since the file was opened (its size then is no guide).
        image::ThrowCutShort("Cannot read", ShownPath(file), offset + static_cast<int64_t>(got),
                             entry.FileSize);
    }
    return range.Size;
}

std::optional<FsFileBytes> ImageFileSystem::FileBytes(uint64_t file, int64_t offset, size_t size) {
    const image::DirEntry& entry = FileOf(file).Entry;
    const Range range = RangeOf(entry, file, offset, size);
    const int fd = m_image.Fd();
    if (fd < 0) return std::nullopt;
    const FsFileBytes bytes{fd, m_image.FdOffset() + range.Start, range.Size};
    if (bytes.Size == 0) return bytes;
    // What is handed on is not read here, so a file that no longer holds it all would come out
    // short, as if it ended there, instead of failing.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < bytes.Position + static_cast<int64_t>(bytes.Size))
        return std::nullopt;
    FetchAhead(file, range);
    return bytes;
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
