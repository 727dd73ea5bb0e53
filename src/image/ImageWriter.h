#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelta::image {

// A tree to pack into an image: the root is a folder whose name is ignored.
struct TreeNode {
    std::string Name;                 // raw 8-bit bytes
    bool Folder = false;
    int Attributes = -1;              // -1: 16 for folders, 32 for files
    std::string Data;                 // a file's bytes, unless HostFile is set
    std::filesystem::path HostFile;   // a file's bytes taken from this host file (large files)
    std::vector<TreeNode> Children;

    static TreeNode File(std::string name, std::string data);
    static TreeNode Dir(std::string name, std::vector<TreeNode> children = {});
};

// Builds a complete, valid image in memory (small trees: tests, fuzz seeds).
std::vector<std::byte> BuildImage(const TreeNode& root);
// Streams the image to a file; files of any size, taken from HostFile where set.
void WriteImageFile(const TreeNode& root, const std::filesystem::path& out);
// The tree of a host folder, its files referenced through HostFile.
TreeNode TreeFromFolder(const std::filesystem::path& folder);

}  // namespace pelta::image
