/*
 * Checks the tree first, so that a refusal comes before any output, then hands it to the plain
 * image writer or to the container writer and gathers either one's result in the same form.
 */
#include "operations/WriteTree.h"

namespace pelta::operations {

WrittenImage WriteTree(const pack::TreeNode& tree, const std::filesystem::path& out,
                       pack::WriterOptions writer,
                       const std::optional<pack::ContainerOptions>& container,
                       const std::function<void(int64_t done, int64_t total)>& progress) {
    WrittenImage written;
    written.Figures = pack::CheckTree(tree, writer);
    if (!container) {
        const int64_t total = written.Figures.DataBytes;
        writer.Progress = [&](int64_t done) {
            if (progress) progress(done, total);
        };
        written.End = pack::WriteImageFile(tree, out, writer);
        // A stopped run leaves Files empty and StoredBytes at 0.
        if (written.End == pack::WriteEnd::Completed) {
            written.Files = {out};
            written.StoredBytes = written.Figures.ImageBytes;
        }
        return written;
    }
    pack::ContainerOptions options = *container;
    options.Overwrite = writer.Overwrite;
    options.Stop = writer.Stop;
    options.Progress = progress;
    // Progress now comes from the container in compressed image bytes; the writer's own count of
    // file data would mix two scales.
    writer.Progress = nullptr;
    const pack::ContainerResult result = pack::WriteTreeContainer(tree, out, writer, options);
    written.End = result.End;
    written.Files = result.Slices;
    written.StoredBytes = result.StoredBytes;
    return written;
}

}  // namespace pelta::operations
