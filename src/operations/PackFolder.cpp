/*
 * Reads a host folder into a tree, takes the output file itself out of that tree, and hands the
 * rest to WriteTree. The removal must come before the write, because WriteTree packs whatever the
 * tree still holds.
 */
#include "operations/PackFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/Cp1252.h"

namespace pelta::operations {
namespace {

namespace fs = std::filesystem;

// An image written into the folder it packs must not hold its own older version.
void DropOutput(pack::TreeNode& folder, const struct stat& out) {
    auto& children = folder.Children;
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [&](const pack::TreeNode& child) {
                                      // Device and inode decide, not the path, so a hard link to
                                      // the output under another name is dropped too.
                                      return !child.Folder && !child.HostFile.empty() &&
                                             child.Host.Device == out.st_dev &&
                                             child.Host.Inode == out.st_ino;
                                  }),
                   children.end());
    for (pack::TreeNode& child : children) {
        if (child.Folder) DropOutput(child, out);
    }
}

}  // namespace

PackResult PackFolder(const PackOptions& options) {
    std::optional<std::string> leftOut;
    pack::TreeNode tree = pack::TreeFromFolder(options.Folder, [&](std::string_view rawName) {
        if (!options.SkipUpdate || !IsSystemUpdateName(rawName)) return false;
        leftOut = base::Cp1252ToUtf8(rawName);
        return true;
    });
    // When the stat fails, as it does when no output exists yet, the tree stays whole.
    struct stat out {};
    if (::stat(options.Out.c_str(), &out) == 0) DropOutput(tree, out);

    pack::WriterOptions writer;
    writer.HostFolder = options.Folder;
    writer.Overwrite = options.Overwrite;
    writer.Stop = options.Stop;
    PackResult result = WriteTree(tree, options.Out, writer, options.Container, options.Progress);
    // The folder never entered the tree, so its contents are counted on the host.
    if (leftOut) result.Skipped = CountHostFolder(options.Folder / *leftOut);
    return result;
}

}  // namespace pelta::operations
