#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelta::image {

// A tree to pack into an image: the root is a folder whose name is ignored.
struct TreeNode {
    std::string Name;  // raw 8-bit bytes
    bool Folder = false;
    int Attributes = -1;             // -1: 16 for folders, 32 for files
    std::string Data;                // a file's bytes, unless HostFile is set
    std::filesystem::path HostFile;  // a file's bytes taken from this host file (large files)
    std::vector<TreeNode> Children;

    static TreeNode File(std::string name, std::string data);
    static TreeNode Dir(std::string name, std::vector<TreeNode> children = {});
};

// How each directory table's tree is shaped. Packing tools write balanced trees; the other
// shapes are legal too and let tests reach every path of the walk.
enum class TreeShape {
    Balanced,    // the middle name at the root
    RightChain,  // every entry's left offset 0, linked by right offsets in name order
    LeftChain,   // every entry's right offset 0, the last name at the root
};

struct WriterOptions {
    TreeShape Shape = TreeShape::Balanced;
};

// Builds a complete, valid image in memory (small trees: tests, fuzz seeds).
// Throws pelta::Error for a tree no image can hold (bad names, too large, too deep).
std::vector<std::byte> BuildImage(const TreeNode& root, const WriterOptions& options = {});
// Streams the image to a file; files of any size, taken from HostFile where set. Holes in host
// files stay holes in the image where the file system allows it.
void WriteImageFile(const TreeNode& root, const std::filesystem::path& out,
                    const WriterOptions& options = {});
// The tree of a host folder, its files referenced through HostFile.
TreeNode TreeFromFolder(const std::filesystem::path& folder);

}  // namespace pelta::image
