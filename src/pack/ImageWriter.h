#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelta::pack {

// The kernel copies between files fastest, by about a third, when both offsets lie on 64 KiB
// boundaries (the page cache keeps large files in large pieces). Files of kAlignFrom bytes and
// more are placed so that their data has the same offset modulo kCopyAlignment as at their
// source: at most 62 KiB of padding each.
inline constexpr int64_t kCopyAlignment = int64_t{64} << 10;
inline constexpr int64_t kAlignFrom = int64_t{1} << 20;

// A tree to pack into an image: the root is a folder whose name is ignored.
struct TreeNode {
    std::string Name;  // raw 8-bit bytes (Windows-1252)
    bool Folder = false;
    int Attributes = -1;             // -1: kFolderAttribute or kArchiveAttribute
    std::string Data;                // a file's bytes, unless HostFile or SourceOffset is set
    std::filesystem::path HostFile;  // a file's bytes taken from this host file (large files)
    // What the tree's reading saw of HostFile (TreeFromFolder), so that it need not be asked
    // again and a file replaced or rewritten since is told apart. Size -1: not seen, asked when
    // it is opened.
    struct HostSeen {
        int64_t Size = -1;
        uint64_t Device = 0;
        uint64_t Inode = 0;
        int64_t ModifiedSeconds = 0;
        int64_t ModifiedNanoseconds = 0;
        int64_t Allocated = -1;  // bytes the file system holds for it (fewer: it has holes)
    } Host;
    // A file's SourceSize bytes taken from WriterOptions::CopySource (another image, say).
    int64_t SourceOffset = -1;
    int64_t SourceSize = 0;
    std::vector<TreeNode> Children;

    static TreeNode File(std::string name, std::string data);
    static TreeNode Dir(std::string name, std::vector<TreeNode> children = {});
};

// How each directory table's tree is shaped. Packing tools write balanced trees; the other
// shapes are legal too and let tests reach every path of the walk.
enum class TreeShape {
    Balanced,    // the middle name at the root: a perfectly balanced search tree
    RightChain,  // every entry's left offset 0, linked by right offsets in name order
    LeftChain,   // every entry's right offset 0, the last name at the root
};

enum class WriteEnd { Completed, Stopped };

class ImageSink;

struct WriterOptions {
    WriterOptions() = default;
    WriterOptions(TreeShape shape) : Shape(shape) {}  // NOLINT: {shape} reads as the shape alone

    TreeShape Shape = TreeShape::Balanced;
    // Replace a file that already holds the output's name; without it that is an error.
    bool Overwrite = true;
    // Takes every name the format can hold, control bytes, '/' and '\' included, so that tests
    // can build the hostile images the reader must withstand. A product image never does.
    bool AnyNames = false;
    // False writes the image under a hidden name from the start, as on a file system without
    // unnamed files, so that tests reach that way too.
    bool UnnamedOutput = true;
    // The host folder the tree was read from (TreeFromFolder), if any: refusals then name the
    // host path, not the path in the image.
    std::filesystem::path HostFolder;
    // Tested between pieces of file data: true ends the write, leaving no output file.
    std::function<bool()> Stop;
    // The bytes of file data written so far, all files together.
    std::function<void(int64_t)> Progress;
    // Writes the SourceSize bytes of a node with a SourceOffset to out at pos; path is the
    // node's place in the image (UTF-8), for messages.
    std::function<WriteEnd(const TreeNode& node, std::string_view path, ImageSink& out,
                           int64_t pos)>
        CopySource;
};

// What an image of a tree holds.
struct TreeFigures {
    int64_t Files = 0;
    int64_t Folders = 0;  // not counting the root
    int64_t DataBytes = 0;
    int64_t ImageBytes = 0;
};

// Where an image's bytes go as the writer makes them: at increasing offsets (but for what a
// CopySource lays over bytes it wrote itself, on a descriptor), each range written once; what
// is never written reads as zeros.
class ImageSink {
public:
    virtual ~ImageSink() = default;
    // Once the layout is known, before the first byte.
    virtual void Begin(const TreeFigures& /*figures*/) {}
    virtual void Write(const std::byte* data, size_t size, int64_t pos) = 0;
    // A descriptor open for writing, for in-kernel copies and writes at any offset; -1 where
    // the bytes stream on (a compressor, memory).
    virtual int Fd() const { return -1; }
    // The output, for messages.
    virtual std::filesystem::path Name() const { return "the image"; }
};

// Checks the tree and works out its layout without writing anything.
// Throws pelta::Error naming the entry and the reason for a tree no image can hold: a name
// that is empty, longer than 255 bytes, holds '/', '\' or a control byte, or is "." or "..";
// two names of one folder equal but for case; a file of 4 GiB or more; a folder whose table
// would outgrow its 16-bit links; a tree too deep or an image too large.
TreeFigures CheckTree(const TreeNode& root, const WriterOptions& options = {});
// Builds a complete, valid image in memory (small trees: tests, fuzz seeds).
std::vector<std::byte> BuildImage(const TreeNode& root, const WriterOptions& options = {});
// Streams the image to out, with the memory of one table and one piece of file data at a
// time whatever the file sizes. The image is written under a temporary name (or none) beside
// out and takes out's name only once complete: a refused, failed or stopped write leaves no
// file. Holes in host files stay holes in the image where the file system allows it.
WriteEnd WriteImageFile(const TreeNode& root, const std::filesystem::path& out,
                        const WriterOptions& options = {});
// Streams the image to sink, in increasing offsets, with the memory WriteImageFile takes. Every
// refusal comes before sink.Begin.
WriteEnd WriteImage(const TreeNode& root, ImageSink& sink, const WriterOptions& options = {});
// The tree of a host folder, its files referenced through HostFile with what one look at each
// showed (Host): every entry is asked about once. Throws pelta::Error naming
// the host path and the reason for what no image can hold: a name without a Windows-1252 form
// or longer than 255 bytes, a file of 4 GiB or more, anything but files and folders (symbolic
// links, devices, pipes, sockets), a folder that cannot be read. A folder at the root that
// leaveOut says yes to (given its Windows-1252 name) is not read at all, so nothing in it can
// refuse the tree.
TreeNode TreeFromFolder(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view rawName)>& leaveOut = {});

}  // namespace pelta::pack
