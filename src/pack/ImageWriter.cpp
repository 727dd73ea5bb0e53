#include "pack/ImageWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "image/Cp1252.h"
#include "image/DirEntry.h"
#include "image/DiskLayout.h"
#include "image/Error.h"
#include "image/UniqueFd.h"

namespace pelta::image {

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

constexpr int64_t kFirstFreeSector = kDescriptorSector + 1;
// The last offset a 16-bit link can name; 0xFFFF itself means "no child".
constexpr int64_t kMaxTableBytes = int64_t{0xFFFE} * 4;

int64_t SectorsFor(int64_t bytes) {
    return (bytes + kSectorSize - 1) / kSectorSize;
}

std::string UpperAscii(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// One node of the tree with its place in the image.
struct Planned {
    const TreeNode* Node = nullptr;
    int64_t Size = 0;  // a file's bytes, or a folder's table size
    int64_t Sector = 0;
    std::vector<Planned> Children;  // sorted by upper-cased name
    std::vector<std::byte> Table;   // a folder's table, filled once every child is placed
};

int64_t NodeSize(const TreeNode& node) {
    if (node.HostFile.empty()) return static_cast<int64_t>(node.Data.size());
    std::error_code ec;
    const auto size = std::filesystem::file_size(node.HostFile, ec);
    if (ec) throw Error("cannot read file " + node.HostFile.string() + ": " + ec.message());
    return static_cast<int64_t>(size);
}

void CheckName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) {
        throw Error(fmt::format("cannot pack \"{}\": a name must hold 1 to {} bytes",
                                Cp1252ToUtf8(name), kMaxNameLength));
    }
}

Planned Plan(const TreeNode& node, int depth) {
    Planned planned;
    planned.Node = &node;
    if (!node.Folder) {
        planned.Size = NodeSize(node);
        if (planned.Size > std::numeric_limits<uint32_t>::max()) {
            throw Error(fmt::format("cannot pack \"{}\": a file must be smaller than 4 GiB",
                                    Cp1252ToUtf8(node.Name)));
        }
        return planned;
    }
    // A folder's table is walked at its depth, and the walk has room for depths 0 to 255.
    if (depth >= kMaxDepth) {
        throw Error(fmt::format("cannot pack \"{}\": folders nest at most {} levels deep",
                                Cp1252ToUtf8(node.Name), kMaxDepth - 1));
    }
    for (const TreeNode& child : node.Children) {
        CheckName(child.Name);
        planned.Children.push_back(Plan(child, depth + 1));
    }
    std::sort(planned.Children.begin(), planned.Children.end(),
              [](const Planned& a, const Planned& b) {
                  return UpperAscii(a.Node->Name) < UpperAscii(b.Node->Name);
              });
    for (size_t i = 1; i < planned.Children.size(); ++i) {
        if (UpperAscii(planned.Children[i - 1].Node->Name) ==
            UpperAscii(planned.Children[i].Node->Name)) {
            throw Error(
                fmt::format("cannot pack \"{}\": two entries of one folder are named \"{}\"",
                            Cp1252ToUtf8(node.Name), Cp1252ToUtf8(planned.Children[i].Node->Name)));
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

// Lays out a folder's table: entries in pre-order (the tree's root at offset 0), each 4-byte
// aligned and never crossing a sector, the rest 0xFF. Child sectors must be known.
void BuildTable(Planned& folder, TreeShape shape) {
    const size_t n = folder.Children.size();
    if (n == 0) {
        folder.Table.assign(kSectorSize, kTablePadding);
        folder.Size = kSectorSize;
        return;
    }
    std::vector<int64_t> offsets(n, 0);
    std::vector<uint16_t> left(n, kNoChild), right(n, kNoChild);
    std::vector<size_t> order;  // pre-order: each subtree's root before its children
    order.reserve(n);
    std::vector<size_t> parentOf(n, n);  // n: the table's root
    std::vector<bool> isLeftChild(n, false);
    // Explicit stack: a chain of thousands of names must not exhaust the call stack.
    struct Item {
        Span S;
        size_t Parent;
        bool IsLeft;
    };
    std::vector<Item> stack{{Span{0, n}, n, false}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.S.Begin >= item.S.End) continue;
        const size_t root = RootOf(item.S, shape);
        parentOf[root] = item.Parent;
        isLeftChild[root] = item.IsLeft;
        order.push_back(root);
        stack.push_back({Span{root + 1, item.S.End}, root, false});
        stack.push_back({Span{item.S.Begin, root}, root, true});
    }

    int64_t cursor = 0;
    for (size_t index : order) {
        const int64_t entrySize =
            (static_cast<int64_t>(kEntryHeaderSize + folder.Children[index].Node->Name.size()) +
             3) &
            ~int64_t{3};
        if (cursor % kSectorSize + entrySize > kSectorSize)
            cursor = SectorsFor(cursor) * kSectorSize;
        offsets[index] = cursor;
        cursor += entrySize;
    }
    if (std::any_of(offsets.begin(), offsets.end(), [](int64_t o) { return o > kMaxTableBytes; })) {
        throw Error(fmt::format("cannot pack \"{}\": too many entries for one folder",
                                Cp1252ToUtf8(folder.Node->Name)));
    }
    for (size_t i = 0; i < n; ++i) {
        if (parentOf[i] == n) continue;
        const auto link = static_cast<uint16_t>(offsets[i] / 4);
        (isLeftChild[i] ? left : right)[parentOf[i]] = link;
    }

    folder.Size = SectorsFor(cursor) * kSectorSize;
    folder.Table.assign(static_cast<size_t>(folder.Size), kTablePadding);
    for (size_t i = 0; i < n; ++i) {
        const Planned& child = folder.Children[i];
        const std::string& name = child.Node->Name;
        std::byte* at = folder.Table.data() + offsets[i];
        DiskEntryHeader h;
        h.Left = left[i];
        h.Right = right[i];
        h.StartSector = static_cast<uint32_t>(child.Sector);
        h.Size = static_cast<uint32_t>(child.Size);
        const int defaultAttributes = child.Node->Folder ? 16 : 32;
        h.Attributes = static_cast<uint8_t>(child.Node->Attributes < 0 ? defaultAttributes
                                                                       : child.Node->Attributes);
        h.NameLength = static_cast<uint8_t>(name.size());
        StoreEntryHeader(std::span<std::byte, kEntryHeaderSize>(at, kEntryHeaderSize), h);
        std::memcpy(at + kEntryHeaderSize, name.data(), name.size());
        // Alignment bytes after the name belong to the entry: zero, as packing tools write them.
        const size_t used = kEntryHeaderSize + name.size();
        std::fill(at + used, at + ((used + 3) & ~size_t{3}), std::byte{0});
    }
}

// Table sizes depend only on names, so each folder's table size is known before its children
// are placed: a folder's table comes first, then its entries in name order.
int64_t TableSizeOf(Planned& folder, TreeShape shape) {
    BuildTable(folder, shape);  // sectors are 0 for now; rebuilt once they are known
    return folder.Size;
}

void AssignSectors(Planned& root, TreeShape shape, int64_t& next) {
    struct Frame {
        Planned* Folder;
        size_t NextChild;
    };
    root.Sector = next;
    next += SectorsFor(TableSizeOf(root, shape));
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.NextChild == frame.Folder->Children.size()) {
            BuildTable(*frame.Folder, shape);
            stack.pop_back();
            continue;
        }
        Planned& child = frame.Folder->Children[frame.NextChild++];
        if (child.Node->Folder) {
            child.Sector = next;
            next += SectorsFor(TableSizeOf(child, shape));
            stack.push_back({&child, 0});
        } else if (child.Size > 0) {
            child.Sector = next;
            next += SectorsFor(child.Size);
        }
        if (next > std::numeric_limits<uint32_t>::max())
            throw Error("cannot pack the tree: the image would be too large");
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

// Every table and file in image order, handed to the sink.
void ForEachPiece(const Planned& root, const std::function<void(const Planned&)>& sink) {
    std::vector<const Planned*> stack{&root};
    while (!stack.empty()) {
        const Planned* p = stack.back();
        stack.pop_back();
        sink(*p);
        for (auto it = p->Children.rbegin(); it != p->Children.rend(); ++it) stack.push_back(&*it);
    }
}

struct Layout {
    Planned Root;
    int64_t TotalSectors = 0;
};

Layout MakeLayout(const TreeNode& root, const WriterOptions& options) {
    if (!root.Folder) throw Error("cannot pack the tree: its root must be a folder");
    Layout layout{Plan(root, 0), 0};
    int64_t next = kFirstFreeSector;
    AssignSectors(layout.Root, options.Shape, next);
    layout.TotalSectors = next;
    return layout;
}

void WriteAll(int fd, const std::byte* data, size_t size, int64_t pos,
              const std::filesystem::path& out) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot write file " + out.string() + ": " + std::strerror(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
        pos += n;
    }
}

// Copies size bytes of a host file to pos, skipping its holes where the system reports them.
void CopyHostFile(const Planned& file, int outFd, int64_t pos, const std::filesystem::path& out) {
    const std::filesystem::path& host = file.Node->HostFile;
    UniqueFd in(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen())
        throw Error("cannot open file " + host.string() + ": " + std::strerror(errno));
    std::vector<std::byte> buffer(1 << 20);
    int64_t offset = 0;
    while (offset < file.Size) {
        int64_t dataStart = ::lseek(in.Get(), static_cast<off_t>(offset), SEEK_DATA);
        int64_t dataEnd = file.Size;
        if (dataStart < 0) {
            if (errno == ENXIO) return;  // only a hole remains
            dataStart = offset;          // no hole support: copy everything
        } else {
            const off_t hole = ::lseek(in.Get(), static_cast<off_t>(dataStart), SEEK_HOLE);
            if (hole >= 0) dataEnd = std::min<int64_t>(hole, file.Size);
        }
        if (dataStart >= file.Size) return;
        for (int64_t at = dataStart; at < dataEnd;) {
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(dataEnd - at, static_cast<int64_t>(buffer.size())));
            const ssize_t n = ::pread(in.Get(), buffer.data(), want, static_cast<off_t>(at));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Error("cannot read file " + host.string() + ": " + std::strerror(errno));
            }
            if (n == 0) return;  // the file shrank: the rest stays zero
            WriteAll(outFd, buffer.data(), static_cast<size_t>(n), pos + at, out);
            at += n;
        }
        offset = dataEnd;
    }
}

}  // namespace

std::vector<std::byte> BuildImage(const TreeNode& root, const WriterOptions& options) {
    const Layout layout = MakeLayout(root, options);
    std::vector<std::byte> image(static_cast<size_t>(layout.TotalSectors * kSectorSize),
                                 std::byte{0});
    const std::vector<std::byte> descriptor = Descriptor(layout.Root);
    std::copy(descriptor.begin(), descriptor.end(),
              image.begin() + kDescriptorSector * kSectorSize);
    ForEachPiece(layout.Root, [&](const Planned& p) {
        std::byte* at = image.data() + p.Sector * kSectorSize;
        if (p.Node->Folder) {
            std::copy(p.Table.begin(), p.Table.end(), at);
        } else if (p.Size > 0 && p.Node->HostFile.empty()) {
            std::memcpy(at, p.Node->Data.data(), p.Node->Data.size());
        } else if (p.Size > 0) {
            UniqueFd in(::open(p.Node->HostFile.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in.IsOpen())
                throw Error("cannot open file " + p.Node->HostFile.string() + ": " +
                            std::strerror(errno));
            int64_t done = 0;
            while (done < p.Size) {
                const ssize_t n = ::pread(in.Get(), at + done, static_cast<size_t>(p.Size - done),
                                          static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += n;
            }
        }
    });
    return image;
}

void WriteImageFile(const TreeNode& root, const std::filesystem::path& out,
                    const WriterOptions& options) {
    const Layout layout = MakeLayout(root, options);
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.IsOpen())
        throw Error("cannot create file " + out.string() + ": " + std::strerror(errno));
    const std::vector<std::byte> descriptor = Descriptor(layout.Root);
    WriteAll(fd.Get(), descriptor.data(), descriptor.size(), kDescriptorSector * kSectorSize, out);
    ForEachPiece(layout.Root, [&](const Planned& p) {
        const int64_t pos = p.Sector * kSectorSize;
        if (p.Node->Folder) {
            WriteAll(fd.Get(), p.Table.data(), p.Table.size(), pos, out);
        } else if (p.Size > 0 && p.Node->HostFile.empty()) {
            WriteAll(fd.Get(), reinterpret_cast<const std::byte*>(p.Node->Data.data()),
                     p.Node->Data.size(), pos, out);
        } else if (p.Size > 0) {
            CopyHostFile(p, fd.Get(), pos, out);
        }
    });
    // Unwritten ranges (the first 32 sectors, padding, holes) read as zeros.
    if (::ftruncate(fd.Get(), static_cast<off_t>(layout.TotalSectors * kSectorSize)) != 0) {
        throw Error("cannot write file " + out.string() + ": " + std::strerror(errno));
    }
    if (fd.Reset() != 0)
        throw Error("cannot write file " + out.string() + ": " + std::strerror(errno));
}

TreeNode TreeFromFolder(const std::filesystem::path& folder) {
    struct Frame {
        std::filesystem::path Host;
        TreeNode* Node;
        int Depth;
    };
    TreeNode root = TreeNode::Dir("");
    // Children are added only once their folder's node sits at its final address: expanding a
    // folder after its parent's vector is complete keeps the pointers stable.
    std::vector<Frame> stack{{folder, &root, 0}};
    while (!stack.empty()) {
        Frame frame = stack.back();
        stack.pop_back();
        std::error_code ec;
        std::vector<std::filesystem::directory_entry> items;
        for (std::filesystem::directory_iterator it(frame.Host, ec), end; !ec && it != end;
             it.increment(ec)) {
            items.push_back(*it);
        }
        if (ec) throw Error("cannot read folder " + frame.Host.string() + ": " + ec.message());
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return a.path().filename() < b.path().filename();
        });
        for (const auto& item : items) {
            const std::string name = Utf8ToCp1252(item.path().filename().string());
            if (item.is_directory(ec)) {
                if (frame.Depth + 1 >= kMaxDepth) {
                    throw Error("cannot pack folder " + item.path().string() +
                                ": folders nest at most 255 levels deep");
                }
                frame.Node->Children.push_back(TreeNode::Dir(name));
            } else if (item.is_regular_file(ec)) {
                TreeNode file = TreeNode::File(name, {});
                file.HostFile = item.path();
                frame.Node->Children.push_back(std::move(file));
            }
        }
        size_t index = 0;
        for (const auto& item : items) {
            if (item.is_directory(ec)) {
                while (!frame.Node->Children[index].Folder) ++index;
                stack.push_back({item.path(), &frame.Node->Children[index], frame.Depth + 1});
                ++index;
            }
        }
    }
    return root;
}

}  // namespace pelta::image
