#include "pack/ImageWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/AtomicOutput.h"
#include "base/Cp1252.h"
#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"
#include "base/UniqueFd.h"
#include "image/DirEntry.h"
#include "image/DiskLayout.h"
#include "image/Names.h"

namespace pelta::pack {

// The format's own constants and on-disk layout, as the reader defines them.
using image::DiskEntryHeader;
using image::kArchiveAttribute;
using image::kDescriptorRootSector;
using image::kDescriptorRootSize;
using image::kDescriptorSector;
using image::kDescriptorTail;
using image::kEntryHeaderSize;
using image::kFolderAttribute;
using image::kIdentifierSize;
using image::kMaxDepth;
using image::kMaxNameLength;
using image::kNoChild;
using image::kSectorSize;
using image::kTablePadding;
using image::kVolumeIdentifier;
using image::StoreEntryHeader;
using image::StoreLe32;

TreeNode TreeNode::File(std::string name, std::string data) {
    TreeNode node;
    node.Name = std::move(name);
    node.Data = std::move(data);
    return node;
}

TreeNode TreeNode::Dir(std::string name, std::vector<TreeNode> children) {
    TreeNode node;
    node.Name = std::move(name);
    node.Folder = true;
    node.Children = std::move(children);
    return node;
}

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFirstFreeSector = kDescriptorSector + 1;
// The last offset a 16-bit link can name; 0xFFFF itself means "no child".
constexpr int64_t kMaxTableBytes = int64_t{0xFFFE} * 4;
constexpr int64_t kMaxFileSize = std::numeric_limits<uint32_t>::max();
constexpr size_t kPiece = size_t{1} << 20;
constexpr int64_t kKernelPiece = int64_t{1} << 26;

int64_t SectorsFor(int64_t bytes) {
    return (bytes + kSectorSize - 1) / kSectorSize;
}

std::string JoinPath(std::string_view parent, std::string_view raw) {
    const std::string name = base::Cp1252ToUtf8(raw);
    return parent.empty() ? name : std::string(parent) + "/" + name;
}

// One node of the tree with its place in the image.
struct Planned {
    const TreeNode* Node = nullptr;
    int64_t Size = 0;  // a file's bytes, or a folder's table size
    int64_t Sector = 0;
    int64_t Phase = -1;             // a large file's source offset modulo kCopyAlignment, or -1
    std::vector<Planned> Children;  // in the console's name order
};

// How a refusal names an entry: its host path when the tree was read from a host folder (its
// names are the host's own), else its path in the image, quoted.
std::string Named(const fs::path& host, const std::string& path) {
    return host.empty() ? fmt::format("\"{}\"", path) : (host / path).string();
}

// Large host files are read with the system's read-ahead doubled and their holes skipped; a
// smaller one's few bytes are copied as they are (a hole in it copies as the zeros it reads as).
constexpr int64_t kLargeFile = int64_t{1} << 20;

TreeNode::HostSeen Seen(const struct stat& st) {
    return {static_cast<int64_t>(st.st_size),         static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino),         static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_blocks) * 512};
}

bool SameFile(const TreeNode::HostSeen& a, const TreeNode::HostSeen& b) {
    return a.Size == b.Size && a.Device == b.Device && a.Inode == b.Inode &&
           a.ModifiedSeconds == b.ModifiedSeconds && a.ModifiedNanoseconds == b.ModifiedNanoseconds;
}

int64_t NodeSize(const TreeNode& node) {
    if (node.SourceOffset >= 0) return node.SourceSize;
    if (node.HostFile.empty()) return static_cast<int64_t>(node.Data.size());
    if (node.Host.Size >= 0) return node.Host.Size;
    std::error_code ec;
    const auto size = fs::file_size(node.HostFile, ec);
    if (ec) throw base::SystemError("read", node.HostFile, ec.value());
    return static_cast<int64_t>(size);
}

void CheckName(const std::string& name, const std::string& shown, bool anyNames) {
    auto refuse = [&](std::string_view why) {
        throw Error(fmt::format("Cannot pack {}: {}", shown, why));
    };
    if (name.size() > kMaxNameLength)
        refuse(fmt::format("the name is {} bytes long, and a name holds at most {}", name.size(),
                           kMaxNameLength));
    // Hostile test images may hold any name the format can, but an entry has at least one byte.
    if (anyNames && !name.empty()) return;
    // What the reader would refuse as damage is never written.
    if (const std::optional<image::NameFault> fault = image::FindNameFault(name))
        refuse(fmt::format("the name {}", fault->Why));
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) refuse("a name cannot hold control characters");
    }
}

Planned Plan(const TreeNode& node, int depth, const std::string& path,
             const WriterOptions& options) {
    Planned planned;
    planned.Node = &node;
    const fs::path& host = options.HostFolder;
    if (!node.Folder) {
        planned.Size = NodeSize(node);
        if (planned.Size > kMaxFileSize) {
            throw Error(fmt::format(
                "Cannot pack {}: the file holds {} bytes, and a file must be smaller than 4 GiB",
                Named(host, path), planned.Size));
        }
        if (planned.Size >= kAlignFrom) {
            if (node.SourceOffset >= 0 && node.SourceOffset % kSectorSize == 0)
                planned.Phase = node.SourceOffset % kCopyAlignment;
            else if (node.SourceOffset < 0 && !node.HostFile.empty())
                planned.Phase = 0;
        }
        return planned;
    }
    // A folder's table is walked at its depth, and the walk has room for depths 0 to 255.
    if (depth >= kMaxDepth) {
        throw Error(fmt::format("Cannot pack {}: folders nest at most {} levels deep",
                                Named(host, path), kMaxDepth - 1));
    }
    planned.Children.reserve(node.Children.size());
    for (const TreeNode& child : node.Children) {
        const std::string childPath = JoinPath(path, child.Name);
        CheckName(child.Name, Named(host, childPath), options.AnyNames);
        planned.Children.push_back(Plan(child, depth + 1, childPath, options));
    }
    std::sort(planned.Children.begin(), planned.Children.end(),
              [](const Planned& a, const Planned& b) {
                  return image::CompareNames(a.Node->Name, b.Node->Name) < 0;
              });
    for (size_t i = 1; i < planned.Children.size(); ++i) {
        if (image::SameName(planned.Children[i - 1].Node->Name, planned.Children[i].Node->Name)) {
            throw Error(
                fmt::format("Cannot pack {}: \"{}\" and \"{}\" differ only in case, and one folder "
                            "cannot hold both",
                            Named(host, JoinPath(path, planned.Children[i].Node->Name)),
                            base::Cp1252ToUtf8(planned.Children[i - 1].Node->Name),
                            base::Cp1252ToUtf8(planned.Children[i].Node->Name)));
        }
    }
    return planned;
}

// The tree over children [begin, end) in the chosen shape, as (root, left range, right range).
struct Span {
    size_t Begin;
    size_t End;
};

size_t RootOf(Span s, TreeShape shape) {
    switch (shape) {
        case TreeShape::RightChain:
            return s.Begin;
        case TreeShape::LeftChain:
            return s.End - 1;
        case TreeShape::Balanced:
            break;
    }
    return s.Begin + (s.End - s.Begin) / 2;
}

// Where each entry of a folder's table lies and what it links to.
struct TableLayout {
    std::vector<int64_t> Offsets;
    std::vector<uint16_t> Left, Right;
    int64_t Size = kSectorSize;  // an empty folder: one sector of padding
};

int64_t EntrySize(const Planned& child) {
    return (static_cast<int64_t>(kEntryHeaderSize + child.Node->Name.size()) + 3) & ~int64_t{3};
}

// Entries in pre-order (the tree's root at offset 0), each 4-byte aligned and never crossing a
// sector. Depends only on the names, so it is known before any sector is placed.
TableLayout LayOutTable(const Planned& folder, TreeShape shape, const std::string& path) {
    TableLayout t;
    const size_t n = folder.Children.size();
    if (n == 0) return t;
    t.Offsets.assign(n, 0);
    t.Left.assign(n, kNoChild);
    t.Right.assign(n, kNoChild);
    // Explicit stack: a chain of thousands of names must not exhaust the call stack.
    struct Item {
        Span S;
        size_t Parent;
        bool IsLeft;
    };
    std::vector<Item> stack{{Span{0, n}, n, false}};
    int64_t cursor = 0;
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.S.Begin >= item.S.End) continue;
        const size_t root = RootOf(item.S, shape);
        const int64_t size = EntrySize(folder.Children[root]);
        if (cursor % kSectorSize + size > kSectorSize) cursor = SectorsFor(cursor) * kSectorSize;
        if (cursor > kMaxTableBytes) {
            throw Error(fmt::format(
                "Cannot pack \"{}\": its {} entries do not fit in one folder's table (at most "
                "{} bytes)",
                path.empty() ? std::string("/") : path, n, kMaxTableBytes));
        }
        t.Offsets[root] = cursor;
        cursor += size;
        if (item.Parent != n) {
            const auto link = static_cast<uint16_t>(t.Offsets[root] / 4);
            (item.IsLeft ? t.Left : t.Right)[item.Parent] = link;
        }
        stack.push_back({Span{root + 1, item.S.End}, root, false});
        stack.push_back({Span{item.S.Begin, root}, root, true});
    }
    t.Size = SectorsFor(cursor) * kSectorSize;
    return t;
}

// The table's bytes, once every child's sector is known; the rest of the table is 0xFF.
std::vector<std::byte> EncodeTable(const Planned& folder, const TableLayout& t) {
    std::vector<std::byte> table(static_cast<size_t>(t.Size), kTablePadding);
    for (size_t i = 0; i < folder.Children.size(); ++i) {
        const Planned& child = folder.Children[i];
        const std::string& name = child.Node->Name;
        std::byte* at = table.data() + t.Offsets[i];
        DiskEntryHeader h;
        h.Left = t.Left[i];
        h.Right = t.Right[i];
        h.StartSector = static_cast<uint32_t>(child.Sector);
        h.Size = static_cast<uint32_t>(child.Size);
        const int defaultAttributes = child.Node->Folder ? kFolderAttribute : kArchiveAttribute;
        h.Attributes = static_cast<uint8_t>(child.Node->Attributes < 0 ? defaultAttributes
                                                                       : child.Node->Attributes);
        h.NameLength = static_cast<uint8_t>(name.size());
        StoreEntryHeader(std::span<std::byte, kEntryHeaderSize>(at, kEntryHeaderSize), h);
        std::memcpy(at + kEntryHeaderSize, name.data(), name.size());
        // Alignment bytes after the name belong to the entry: zero, as packing tools write them.
        const size_t used = kEntryHeaderSize + name.size();
        std::fill(at + used, at + ((used + 3) & ~size_t{3}), std::byte{0});
    }
    return table;
}

// A folder's table comes first, then its entries in name order, each folder's subtree whole.
void AssignSectors(Planned& root, TreeShape shape, int64_t& next, TreeFigures& figures) {
    struct Frame {
        Planned* Folder;
        size_t NextChild;
        std::string Path;
    };
    root.Size = LayOutTable(root, shape, "").Size;
    root.Sector = next;
    next += SectorsFor(root.Size);
    std::vector<Frame> stack{{&root, 0, ""}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.NextChild == frame.Folder->Children.size()) {
            stack.pop_back();
            continue;
        }
        Planned& child = frame.Folder->Children[frame.NextChild++];
        if (child.Node->Folder) {
            ++figures.Folders;
            std::string path = JoinPath(frame.Path, child.Node->Name);
            child.Size = LayOutTable(child, shape, path).Size;
            child.Sector = next;
            next += SectorsFor(child.Size);
            stack.push_back({&child, 0, std::move(path)});
        } else {
            ++figures.Files;
            figures.DataBytes += child.Size;
            if (child.Size > 0) {
                if (child.Phase >= 0) {
                    while ((next * kSectorSize - child.Phase) % kCopyAlignment != 0) ++next;
                }
                child.Sector = next;
                next += SectorsFor(child.Size);
            }
        }
        if (next > std::numeric_limits<uint32_t>::max())
            throw Error("Cannot pack the tree: the image would be too large");
    }
}

std::vector<std::byte> Descriptor(const Planned& root) {
    std::vector<std::byte> d(kSectorSize, std::byte{0});
    std::memcpy(d.data(), kVolumeIdentifier.data(), kIdentifierSize);
    StoreLe32(d.data() + kDescriptorRootSector, static_cast<uint32_t>(root.Sector));
    StoreLe32(d.data() + kDescriptorRootSize, static_cast<uint32_t>(root.Size));
    std::memcpy(d.data() + kDescriptorTail, kVolumeIdentifier.data(), kIdentifierSize);
    return d;
}

struct Layout {
    Planned Root;
    TreeFigures Figures;
};

Layout MakeLayout(const TreeNode& root, const WriterOptions& options) {
    if (!root.Folder) throw Error("Cannot pack the tree: its root must be a folder");
    Layout layout{Plan(root, 0, "", options), {}};
    int64_t next = kFirstFreeSector;
    AssignSectors(layout.Root, options.Shape, next, layout.Figures);
    layout.Figures.ImageBytes = next * kSectorSize;
    return layout;
}

class FdSink : public ImageSink {
public:
    FdSink(int fd, const fs::path& out) : m_fd(fd), m_out(out) {}
    void Write(const std::byte* data, size_t size, int64_t pos) override {
        if (const int err = base::PWriteAll(m_fd, data, size, pos))
            throw base::SystemError("write", m_out, err);
    }
    int Fd() const override { return m_fd; }
    fs::path Name() const override { return m_out; }

private:
    int m_fd;
    const fs::path& m_out;
};

class MemorySink : public ImageSink {
public:
    explicit MemorySink(std::vector<std::byte>& image) : m_image(image) {}
    void Write(const std::byte* data, size_t size, int64_t pos) override {
        std::memcpy(m_image.data() + pos, data, size);
    }

private:
    std::vector<std::byte>& m_image;
};

// A small host file, whose bytes the system is asked for ahead of its copy.
bool Prefetched(const Planned& p) {
    const TreeNode& node = *p.Node;
    return !node.Folder && node.SourceOffset < 0 && !node.HostFile.empty() && p.Size > 0 &&
           p.Size < kLargeFile;
}

void ListPrefetched(const Planned& p, std::vector<const Planned*>& files) {
    if (Prefetched(p)) files.push_back(&p);
    for (const Planned& child : p.Children) ListPrefetched(child, files);
}

// Asks the system for the bytes of the small host files ahead of their copy, from a thread of
// its own, a bounded amount ahead. Copied one after the other, each file not in memory would
// wait for the disk in turn; asked for ahead, they reach the disk many at once, which it serves
// several times faster. Large files stream behind the system's own read-ahead and are left out.
class HostPrefetch {
public:
    // files: in the order they are copied.
    explicit HostPrefetch(std::vector<const Planned*> files) : m_files(std::move(files)) {
        m_ends.reserve(m_files.size());
        int64_t end = 0;
        for (const Planned* p : m_files) m_ends.push_back(end += p->Size);
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the copy just reads.
        }
    }
    HostPrefetch(const HostPrefetch&) = delete;
    HostPrefetch& operator=(const HostPrefetch&) = delete;
    ~HostPrefetch() {
        if (!m_thread.joinable()) return;
        {
            const std::lock_guard lock(m_mutex);
            m_stop.store(true);
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // The copy has begun the file at index in the list: the ones before it are done with.
    void Reached(size_t index) {
        m_copied.store(index);
        if (index >= m_wakeAt.load()) {
            const std::lock_guard lock(m_mutex);
            m_wake.notify_one();
        }
    }

private:
    // How far ahead: enough for the disk to take many requests at once, little beside the
    // page cache (the bytes are asked for, not held here).
    static constexpr int64_t kAheadBytes = int64_t{16} << 20;
    static constexpr size_t kAheadFiles = 2048;

    int64_t BytesBefore(size_t i) const { return i == 0 ? 0 : m_ends[i - 1]; }

    void Run() {
        for (size_t i = 0; i < m_files.size(); ++i) {
            i = std::max(i, m_copied.load());  // what the copy has reached is not asked for
            if (i >= m_files.size() || !WaitForRoom(i)) return;
            const Planned& p = *m_files[i];
            // As the copy opens it: no link followed, no pipe waited on, no terminal taken.
            const int fd = ::open(p.Node->HostFile.c_str(),
                                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) continue;  // the copy finds out why
            ::posix_fadvise(fd, 0, static_cast<off_t>(p.Size), POSIX_FADV_WILLNEED);
            ::close(fd);
        }
    }

    // Waits while file i would lie too far ahead of the copy; once it does, until the copy has
    // caught up by half the room, so that the two rarely meet. False when stopped.
    bool WaitForRoom(size_t i) {
        auto tooFar = [&](size_t copied) {
            return i - std::min(i, copied) >= kAheadFiles ||
                   m_ends[i] - BytesBefore(std::min(i, copied)) > kAheadBytes;
        };
        if (!tooFar(m_copied.load())) return !m_stop.load();
        // The first file from which file i lies within half the room.
        const auto byBytes = static_cast<size_t>(
            std::upper_bound(m_ends.begin(), m_ends.begin() + static_cast<std::ptrdiff_t>(i),
                             m_ends[i] - kAheadBytes / 2) -
            m_ends.begin());
        const size_t byFiles = i >= kAheadFiles / 2 ? i - kAheadFiles / 2 + 1 : 0;
        const size_t wakeAt = std::min(i, std::max(byBytes, byFiles));
        std::unique_lock lock(m_mutex);
        m_wakeAt.store(wakeAt);
        m_wake.wait(lock, [&] { return m_stop || m_copied.load() >= wakeAt; });
        m_wakeAt.store(std::numeric_limits<size_t>::max());
        return !m_stop;
    }

    const std::vector<const Planned*> m_files;
    std::vector<int64_t> m_ends;  // the bytes of the files up to each, itself included
    std::atomic<size_t> m_copied{0};
    std::atomic<size_t> m_wakeAt{std::numeric_limits<size_t>::max()};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};  // set under m_mutex, so that a wait cannot miss it
    std::thread m_thread;
};

class PieceWriter {
public:
    PieceWriter(ImageSink& sink, const WriterOptions& options) : m_sink(sink), m_options(options) {}

    // Every table and file in image order.
    WriteEnd Run(const Planned& root) {
        const std::vector<std::byte> descriptor = Descriptor(root);
        m_sink.Write(descriptor.data(), descriptor.size(), kDescriptorSector * kSectorSize);
        std::vector<const Planned*> prefetched;
        ListPrefetched(root, prefetched);
        // One file waits for the disk whatever is done.
        std::optional<HostPrefetch> prefetch;
        if (prefetched.size() > 1) prefetch.emplace(std::move(prefetched));
        m_prefetch = prefetch ? &*prefetch : nullptr;
        struct Item {
            const Planned* P;
            std::string Path;
        };
        std::vector<Item> stack{{&root, ""}};
        while (!stack.empty()) {
            const Item item = std::move(stack.back());
            stack.pop_back();
            if (Stopping()) return WriteEnd::Stopped;
            const Planned& p = *item.P;
            if (p.Node->Folder) {
                const std::vector<std::byte> table =
                    EncodeTable(p, LayOutTable(p, m_options.Shape, item.Path));
                m_sink.Write(table.data(), table.size(), p.Sector * kSectorSize);
                for (auto it = p.Children.rbegin(); it != p.Children.rend(); ++it)
                    stack.push_back({&*it, JoinPath(item.Path, it->Node->Name)});
            } else if (p.Size > 0 && WriteFile(p, item.Path) == WriteEnd::Stopped) {
                return WriteEnd::Stopped;
            }
        }
        return Stopping() ? WriteEnd::Stopped : WriteEnd::Completed;
    }

private:
    bool Stopping() const { return m_options.Stop && m_options.Stop(); }

    void Advance(int64_t bytes) {
        m_done += bytes;
        if (m_options.Progress) m_options.Progress(m_done);
    }

    WriteEnd WriteFile(const Planned& p, const std::string& path) {
        const TreeNode& node = *p.Node;
        const int64_t pos = p.Sector * kSectorSize;
        if (node.SourceOffset >= 0) {
            if (!m_options.CopySource)
                throw Error(fmt::format("Cannot pack \"{}\": its bytes have no source", path));
            if (m_options.CopySource(node, path, m_sink, pos) == WriteEnd::Stopped)
                return WriteEnd::Stopped;
            Advance(p.Size);
            return WriteEnd::Completed;
        }
        if (node.HostFile.empty()) {
            m_sink.Write(reinterpret_cast<const std::byte*>(node.Data.data()), node.Data.size(),
                         pos);
            Advance(p.Size);
            return WriteEnd::Completed;
        }
        if (m_prefetch != nullptr && Prefetched(p)) m_prefetch->Reached(m_prefetchedCopied++);
        return CopyHostFile(p, path, pos);
    }

    [[noreturn]] static void ThrowChanged(const std::string& path, const fs::path& host) {
        throw Error(
            fmt::format("Cannot pack \"{}\": {} changed while it was packed", path, host.string()));
    }

    // Copies a host file piece by piece, in the kernel where it can, skipping the holes of a
    // large one where the system reports them (the image file is new, so they read as zeros).
    // The file is looked at once more, when its bytes are copied: if it is not the file the
    // tree's reading saw, with the size and modification time seen then (or, for a file not
    // seen, when it was opened), the image would hold a file that never existed.
    WriteEnd CopyHostFile(const Planned& p, const std::string& path, int64_t pos) {
        const fs::path& host = p.Node->HostFile;
        base::UniqueFd in(
            ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (!in.IsOpen()) throw base::SystemError("open", host, errno);
        TreeNode::HostSeen seen = p.Node->Host;
        if (seen.Size < 0) {
            struct stat opened {};
            if (::fstat(in.Get(), &opened) != 0 || !S_ISREG(opened.st_mode))
                ThrowChanged(path, host);
            seen = Seen(opened);
        }
        if (seen.Size != p.Size) ThrowChanged(path, host);
        WriteEnd end = WriteEnd::Completed;
        try {
            end = CopyHostBytes(p, path, pos, in.Get(), seen);
        } catch (const Error&) {
            // What fails on a file that is not the one seen (a pipe or a device put in its
            // place) says so.
            CheckUnchanged(in.Get(), seen, path, host);
            throw;
        }
        if (end == WriteEnd::Stopped) return end;
        // Bytes appended meanwhile lie past what was copied, and bytes rewritten in place may
        // already have been copied: either way the image would hold a file that never existed.
        CheckUnchanged(in.Get(), seen, path, host);
        return WriteEnd::Completed;
    }

    WriteEnd CopyHostBytes(const Planned& p, const std::string& path, int64_t pos, int fd,
                           const TreeNode::HostSeen& seen) {
        const fs::path& host = p.Node->HostFile;
        if (p.Size >= kLargeFile) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        int64_t offset = 0;
        while (offset < p.Size) {
            int64_t dataStart = offset;
            int64_t dataEnd = p.Size;
            if (p.Size >= kLargeFile && seen.Allocated < p.Size) {
                dataStart = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
                if (dataStart < 0) {
                    if (errno == ENXIO) break;  // only a hole remains
                    dataStart = offset;         // no hole support: copy everything
                } else {
                    const off_t hole = ::lseek(fd, static_cast<off_t>(dataStart), SEEK_HOLE);
                    if (hole >= 0) dataEnd = std::min<int64_t>(hole, p.Size);
                }
            }
            if (dataStart >= p.Size) break;
            Advance(dataStart - offset);
            for (int64_t at = dataStart; at < dataEnd;) {
                if (Stopping()) return WriteEnd::Stopped;
                const auto want = static_cast<size_t>(std::min<int64_t>(
                    dataEnd - at, m_kernel ? kKernelPiece : static_cast<int64_t>(kPiece)));
                ssize_t n = -1;
                if (m_kernel) {
                    loff_t inPos = at;
                    loff_t outPos = pos + at;
                    n = ::copy_file_range(fd, &inPos, m_sink.Fd(), &outPos, want, 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                  errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
                        // Refused for every file of the run (another file system, say), unless
                        // this one is not the file it was.
                        CheckUnchanged(fd, seen, path, host);
                        m_kernel = false;
                        continue;
                    }
                    if (n < 0)
                        throw base::SystemError(fmt::format("copy {} into", host.string()),
                                                m_sink.Name(), errno);
                } else {
                    if (m_buffer.size() < want) m_buffer.resize(kPiece);
                    n = ::pread(fd, m_buffer.data(), want, static_cast<off_t>(at));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw base::SystemError("read", host, errno);
                    if (n > 0) m_sink.Write(m_buffer.data(), static_cast<size_t>(n), pos + at);
                }
                if (n == 0) ThrowChanged(path, host);  // the file shrank
                at += n;
                Advance(n);
            }
            offset = dataEnd;
        }
        Advance(p.Size - std::min(offset, p.Size));
        return WriteEnd::Completed;
    }

    static void CheckUnchanged(int fd, const TreeNode::HostSeen& seen, const std::string& path,
                               const fs::path& host) {
        struct stat now {};
        if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(Seen(now), seen))
            ThrowChanged(path, host);
    }

    ImageSink& m_sink;
    const WriterOptions& m_options;
    // Whether file bytes still go in the kernel: once refused, for every file of the run.
    bool m_kernel = m_sink.Fd() >= 0;
    std::vector<std::byte> m_buffer;
    int64_t m_done = 0;
    HostPrefetch* m_prefetch = nullptr;  // while Run runs, where there is one
    size_t m_prefetchedCopied = 0;       // files of its list whose copy has begun
};

}  // namespace

TreeFigures CheckTree(const TreeNode& root, const WriterOptions& options) {
    return MakeLayout(root, options).Figures;
}

std::vector<std::byte> BuildImage(const TreeNode& root, const WriterOptions& options) {
    const Layout layout = MakeLayout(root, options);
    std::vector<std::byte> image(static_cast<size_t>(layout.Figures.ImageBytes), std::byte{0});
    MemorySink sink(image);
    PieceWriter(sink, options).Run(layout.Root);
    return image;
}

WriteEnd WriteImage(const TreeNode& root, ImageSink& sink, const WriterOptions& options) {
    const Layout layout = MakeLayout(root, options);
    sink.Begin(layout.Figures);
    return PieceWriter(sink, options).Run(layout.Root);
}

WriteEnd WriteImageFile(const TreeNode& root, const fs::path& out, const WriterOptions& options) {
    // Every refusal comes before the output file exists.
    const Layout layout = MakeLayout(root, options);
    base::AtomicOutput file(out, {.Replace = options.Overwrite, .Unnamed = options.UnnamedOutput});
    FdSink sink(file.Fd(), out);
    if (PieceWriter(sink, options).Run(layout.Root) == WriteEnd::Stopped) return WriteEnd::Stopped;
    // Unwritten ranges (the first 32 sectors, padding, holes) read as zeros.
    if (::ftruncate(file.Fd(), static_cast<off_t>(layout.Figures.ImageBytes)) != 0)
        throw base::SystemError("write", out, errno);
    file.Commit();
    return WriteEnd::Completed;
}

namespace {

// A folder's entries with one look at each (not following links), in name order.
struct HostEntry {
    std::string Name;  // as the host holds it (UTF-8)
    struct stat Stat {};
};

std::vector<HostEntry> ReadHostFolder(const fs::path& folder, bool followLink) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    base::UniqueFd fd(::open(folder.c_str(), flags));
    if (!fd.IsOpen()) throw base::SystemError("read the folder", folder, errno);
    DIR* dir = ::fdopendir(fd.Get());
    if (dir == nullptr) throw base::SystemError("read the folder", folder, errno);
    fd.Release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    std::vector<HostEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) throw base::SystemError("read the folder", folder, errno);
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        HostEntry entry{std::string(name)};
        if (::fstatat(::dirfd(dir), item->d_name, &entry.Stat, AT_SYMLINK_NOFOLLOW) != 0)
            throw Error(fmt::format("Cannot pack {}: {}", (folder / entry.Name).string(),
                                    base::SystemReason(errno)));
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const HostEntry& a, const HostEntry& b) { return a.Name < b.Name; });
    return entries;
}

}  // namespace

TreeNode TreeFromFolder(const fs::path& folder,
                        const std::function<bool(std::string_view rawName)>& leaveOut) {
    struct Frame {
        fs::path Host;
        TreeNode* Node;
        int Depth;
    };
    auto refuse = [](const fs::path& path, std::string_view why) {
        throw Error(fmt::format("Cannot pack {}: {}", path.string(), why));
    };
    // A link to a folder is taken as the folder.
    struct stat root {};
    if (::stat(folder.c_str(), &root) != 0) {
        if (errno == ENOENT) refuse(folder, "it does not exist");
        refuse(folder, base::SystemReason(errno));
    }
    if (!S_ISDIR(root.st_mode)) refuse(folder, "it is not a folder");
    TreeNode tree = TreeNode::Dir("");
    // A folder is expanded only once its parent's vector is complete, so the pointers to
    // nodes on the stack stay valid.
    std::vector<Frame> stack{{folder, &tree, 0}};
    while (!stack.empty()) {
        Frame frame = stack.back();
        stack.pop_back();
        const std::vector<HostEntry> items = ReadHostFolder(frame.Host, frame.Node == &tree);
        std::vector<std::pair<fs::path, size_t>> folders;  // to read next, and their nodes
        for (const HostEntry& item : items) {
            const fs::path itemPath = frame.Host / item.Name;
            const std::string name = base::Utf8ToCp1252(item.Name);
            if (base::Cp1252ToUtf8(name) != item.Name)
                refuse(itemPath, "the name has characters that Windows-1252 cannot store");
            if (name.size() > kMaxNameLength)
                refuse(itemPath, fmt::format("the name is {} bytes long in Windows-1252, and a "
                                             "name holds at most {}",
                                             name.size(), kMaxNameLength));
            const mode_t type = item.Stat.st_mode & S_IFMT;
            if (type == S_IFDIR && frame.Node == &tree && leaveOut && leaveOut(name)) continue;
            if (type == S_IFDIR) {
                if (frame.Depth + 1 >= kMaxDepth)
                    refuse(itemPath, "folders nest at most 255 levels deep");
                folders.emplace_back(itemPath, frame.Node->Children.size());
                frame.Node->Children.push_back(TreeNode::Dir(name));
            } else if (type == S_IFREG) {
                if (item.Stat.st_size > kMaxFileSize)
                    refuse(itemPath, fmt::format("the file holds {} bytes, and a file must be "
                                                 "smaller than 4 GiB",
                                                 item.Stat.st_size));
                TreeNode file = TreeNode::File(name, {});
                file.HostFile = itemPath;
                file.Host = Seen(item.Stat);
                frame.Node->Children.push_back(std::move(file));
            } else {
                refuse(itemPath, type == S_IFLNK
                                     ? "it is a symbolic link, which an image cannot hold"
                                     : "it is neither a file nor a folder");
            }
        }
        // Only now, with the folder's children all in place, are their addresses final.
        for (const auto& [path, index] : folders)
            stack.push_back({path, &frame.Node->Children[index], frame.Depth + 1});
    }
    return tree;
}

}  // namespace pelta::pack
