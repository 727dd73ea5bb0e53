#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "image/BlockSource.h"
#include "image/DirEntry.h"
#include "image/Directory.h"

namespace pelta::operations {

// What a file system shows of one folder or file of an image.
struct FsNode {
    uint64_t Inode = 0;
    bool Folder = false;
    // A file's bytes, or the bytes of a folder's table, as the entry (for the root, the volume
    // descriptor) gives them.
    int64_t Size = 0;
};

// Where the bytes of a read lie in the image file's descriptor, for a server that hands them on
// without copying them itself.
struct FsFileBytes {
    int Fd = -1;
    int64_t Position = 0;  // in Fd
    size_t Size = 0;       // 0 at or past the file's end
};

// A moment on the host's clock: seconds since 1970-01-01 UTC (negative before) and nanoseconds.
struct FsTime {
    int64_t Seconds = 0;
    int32_t Nanoseconds = 0;
};

// A Windows FILETIME (100 ns units since 1601-01-01 UTC) on the host's clock; 0, which writers
// leave when they set no time, is the Unix epoch.
FsTime UnixTimeOf(uint64_t fileTime);

// One folder's entries in its table's order, as a listing shows them; it keeps its table, so it
// stays whole however long it is held.
class FsListing {
public:
    FsListing(std::shared_ptr<const image::Directory> table, uint64_t folder, uint64_t parent)
        : m_table(std::move(table)), m_folder(folder), m_parent(parent) {}

    uint64_t Folder() const { return m_folder; }
    // The folder above (the root's is the root).
    uint64_t Parent() const { return m_parent; }
    size_t Count() const { return m_table->Count(); }
    // Entry i: its name as every command shows names (Windows-1252 to UTF-8), and its node.
    std::string Name(size_t i) const;
    FsNode Node(size_t i) const;

private:
    friend class ImageFileSystem;

    std::shared_ptr<const image::Directory> m_table;
    uint64_t m_folder;
    uint64_t m_parent;
};

// An image as a read-only file system, for a mount to serve: nodes by inode number, each the
// entry's location (DirEntry::Key) moved past the root's number, so a number stays the entry's
// for as long as the image is served, forgotten or not. Lookups and listings read the table of
// the folder they are in (the few read last are kept), never a walk; file bytes are read
// straight from the image. A table that cannot be read safely fails the call that needed it
// (pelta::DamagedImage), and every other folder stays usable. Not for several threads at once.
class ImageFileSystem {
public:
    static constexpr uint64_t kRootInode = 1;

    // The image must pass the load's checks and outlive this. Reads the root table: throws
    // pelta::DamagedImage when it cannot be read safely.
    explicit ImageFileSystem(image::BlockSource& image);

    // When the volume was made (the descriptor's time stamp), for every node.
    FsTime Time() const { return m_time; }
    int64_t ImageSize() const { return m_image.Size(); }

    // The root, or a node that a lookup handed out and that is not forgotten; nullopt else.
    std::optional<FsNode> Node(uint64_t inode) const;
    // The entry of folder that the console finds under name (UTF-8; a to z in either case), as
    // a node that counts one more reference; nullopt when there is none. Throws pelta::Error
    // when folder is not a folder this holds, pelta::DamagedImage for its table.
    std::optional<FsNode> LookUp(uint64_t folder, std::string_view name);
    // Entry i of a listing this gave as a node that counts one more reference, as a lookup of
    // its name would (a listing that hands its entries out as nodes).
    FsNode Hold(const FsListing& listing, size_t i);
    // Drops count references from a node; one without references is forgotten.
    void Forget(uint64_t inode, uint64_t count);
    // The folder's entries. Throws as LookUp does.
    std::shared_ptr<const FsListing> List(uint64_t folder);
    // Checks that the image holds every byte of the file, so that no read of it comes out short
    // or padded: throws pelta::DamagedImage "Cannot read PATH: the image holds only N of its M
    // bytes" (and pelta::Error for an inode that is not a file this holds).
    void Open(uint64_t file);
    // Up to out.size() bytes of the file from offset; how many (0 at or past its end). Throws
    // as Open does, and pelta::Error for a failed read.
    size_t Read(uint64_t file, int64_t offset, std::span<std::byte> out);
    // Where the bytes a read of up to size bytes at offset would give lie in the image's file,
    // when the image is read as it lies (not decoded) and the file still holds them all: a file
    // cut short since it was opened is left to Read, which says so. nullopt then. Throws as
    // Read does.
    std::optional<FsFileBytes> FileBytes(uint64_t file, int64_t offset, size_t size);
    // The node's path from the root, escaped for a message ("/" for the root).
    std::string ShownPath(uint64_t inode) const;

    // Nodes held besides the root (a memory figure for tests).
    size_t NodesHeld() const { return m_nodes.size(); }

private:
    struct Held {
        image::DirEntry Entry;
        uint64_t Parent = kRootInode;
        int32_t Depth = 0;  // of the entry: 0 in the root table
        uint64_t References = 0;
    };
    struct CachedTable {
        uint64_t Folder = 0;
        std::shared_ptr<const image::Directory> Table;
        int64_t Bytes = 0;
        bool TablesBelowFetched = false;
    };

    const Held& FolderOf(uint64_t inode) const;
    FsNode Take(const image::DirEntry& entry, uint64_t folder);
    const Held& FileOf(uint64_t inode) const;
    CachedTable& CachedOf(uint64_t folder);
    // The table of a folder being browsed, with the tables of the folders it holds asked for.
    std::shared_ptr<const image::Directory> BrowsedTable(uint64_t folder);
    // The bytes a read asks for, clamped to the file, as a range of the image.
    struct Range {
        int64_t Start = 0;
        size_t Size = 0;
    };
    Range RangeOf(const image::DirEntry& file, uint64_t inode, int64_t offset, size_t size) const;
    void FetchAhead(uint64_t inode, const Range& read);

    image::BlockSource& m_image;
    FsTime m_time;
    int64_t m_rootSize = 0;
    std::unordered_map<uint64_t, Held> m_nodes;
    // The tables read last, the newest first, within a budget of bytes.
    std::list<CachedTable> m_tables;
    int64_t m_tableBytes = 0;
    image::TableOwners m_owners;
    // The file being read on from where its last read ended, and how far ahead of it the
    // image was asked to be fetched.
    uint64_t m_readingFile = 0;
    int64_t m_readEnd = -1;
    int64_t m_fetchedTo = -1;
};

}  // namespace pelta::operations
