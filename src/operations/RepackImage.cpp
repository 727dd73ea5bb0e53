#include "operations/RepackImage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/SystemError.h"
#include "image/Extent.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/CopyFile.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {
namespace {

namespace fs = std::filesystem;

// Builds the tree as the walk meets it: a folder is entered right after its entry, so the
// ancestors of the entry being read are exactly the chain of folders kept here.
class TreeReader : public image::WalkActions {
public:
    explicit TreeReader(image::BlockSource& source)
        : m_source(source), m_root(pack::TreeNode::Dir("")), m_chain{&m_root} {}

    void Folder(const image::WalkStep& step) override {
        pack::TreeNode& folder = Add(step, pack::TreeNode::Dir(Name(step)));
        m_chain.push_back(&folder);
    }
    void File(const image::WalkStep& step) override {
        const image::DirEntry& e = step.Entry();
        pack::TreeNode file = pack::TreeNode::File(Name(step), {});
        file.SourceOffset = e.StartSector * image::kSectorSize;
        file.SourceSize = e.FileSize;
        image::CheckExtent(m_source, e, "Cannot repack",
                           image::JoinNames(step.Path, image::NameText::Utf8));
        Add(step, std::move(file));
    }

    pack::TreeNode Take() { return std::move(m_root); }

private:
    static std::string Name(const image::WalkStep& step) {
        return std::string(step.Entry().RawName());
    }

    pack::TreeNode& Add(const image::WalkStep& step, pack::TreeNode node) {
        node.Attributes = step.Entry().Attributes;
        m_chain.resize(static_cast<size_t>(step.Depth()) + 1);
        std::vector<pack::TreeNode>& siblings = m_chain.back()->Children;
        siblings.push_back(std::move(node));
        return siblings.back();
    }

    image::BlockSource& m_source;
    pack::TreeNode m_root;
    std::vector<pack::TreeNode*> m_chain;  // the folders above the entry being read
};

bool Stopping(const RepackOptions& options) {
    return options.Stop && options.Stop();
}

CopySteps StepsFor(const RepackOptions& options, RunObserver& observer, std::string_view path,
                   const fs::path& out, std::function<void(int64_t)> progress) {
    CopySteps steps;
    steps.Pump = [&observer] { observer.Pump(); };
    steps.Stop = [&options] { return Stopping(options); };
    steps.Progress = std::move(progress);
    steps.TargetPath = out.string();
    steps.EntryName = std::string(path);
    return steps;
}

// The new title's bytes for every DEFAULT.XBE below node, written over its bytes once they are
// copied into the image: the title field is small, so nothing is written beside the output.
void FindTitlePatches(image::BlockSource& source, const pack::TreeNode& node,
                      std::string_view title,
                      std::map<const pack::TreeNode*, TitlePatch>& patches) {
    for (const pack::TreeNode& child : node.Children) {
        if (child.Folder) {
            FindTitlePatches(source, child, title, patches);
            continue;
        }
        if (!IsDefaultXbe(child.Name) || child.SourceOffset < 0) continue;
        image::DirEntry entry;
        entry.StartSector = child.SourceOffset / image::kSectorSize;
        entry.FileSize = child.SourceSize;
        if (std::optional<TitlePatch> patch = XbeTitlePatch(source, entry, title))
            patches.emplace(&child, std::move(*patch));
    }
}

}  // namespace

pack::TreeNode ReadImageTree(image::BlockSource& source) {
    TreeReader reader(source);
    image::Walk(source, reader);
    return reader.Take();
}

RepackResult RepackImage(Session& session, RunObserver& observer, const RepackOptions& options) {
    if (!session.ImageFile) throw Error("No xISO image is loaded");
    image::BlockSource& image = *session.ImageFile;
    pack::TreeNode tree = ReadImageTree(image);
    std::optional<SkippedFolder> skipped;
    if (options.SkipUpdate) skipped = TakeSystemUpdate(tree);

    pack::WriterOptions writer;
    writer.Overwrite = options.Overwrite;
    // Every refusal before anything is written.
    const int64_t dataBytes = pack::CheckTree(tree, writer).DataBytes;
    std::error_code ec;
    if (!options.Container && !options.Overwrite && fs::exists(fs::symlink_status(options.Out, ec)))
        throw base::SystemError("write", options.Out, EEXIST, "the file already exists");

    std::map<const pack::TreeNode*, TitlePatch> titles;
    if (options.Title && !options.Title->empty()) {
        EncodeXbeTitle(*options.Title);  // refused even where no XBE could take it
        FindTitlePatches(image, tree, *options.Title, titles);
    }

    // One copier for the run: what it learns of the system (an in-kernel copy refused between
    // these two files, say) holds for every file.
    ImageCopier copier(image, options.Pace);
    int64_t done = 0;  // file data written
    std::vector<std::byte> buffer;
    writer.Stop = [&] {
        observer.Pump();
        return Stopping(options);
    };
    const auto progress = [&](int64_t bytes, int64_t total) {
        if (!options.Container) done = bytes;
        if (options.Progress) options.Progress(bytes, total);
    };
    writer.CopySource = [&](const pack::TreeNode& node, std::string_view path, pack::ImageSink& out,
                            int64_t pos) {
        const auto title = titles.find(&node);
        const TitlePatch* patch = title != titles.end() ? &title->second : nullptr;
        if (out.Fd() < 0) {
            // Streamed on (into the compressor): read a piece, lay the title over it, hand it
            // on; the title's bytes never go anywhere but there.
            if (buffer.empty()) buffer.resize(static_cast<size_t>(kCopyPiece));
            image::CheckExtent(image, node.SourceOffset, node.SourceSize, "Cannot repack", path);
            for (int64_t at = 0; at < node.SourceSize;) {
                if (writer.Stop()) return pack::WriteEnd::Stopped;
                const auto n =
                    static_cast<size_t>(std::min<int64_t>(kCopyPiece, node.SourceSize - at));
                const std::span<std::byte> piece(buffer.data(), n);
                if (image.ReadAt(node.SourceOffset + at, piece) != n)
                    image::ThrowCutShort("Cannot repack", path, at, node.SourceSize);
                if (patch != nullptr) {
                    const int64_t from = std::max(at, patch->Offset);
                    const int64_t to = std::min<int64_t>(
                        at + static_cast<int64_t>(n),
                        patch->Offset + static_cast<int64_t>(patch->Bytes.size()));
                    if (from < to)
                        std::memcpy(piece.data() + (from - at),
                                    patch->Bytes.data() + (from - patch->Offset),
                                    static_cast<size_t>(to - from));
                }
                out.Write(piece.data(), n, pos + at);
                at += static_cast<int64_t>(n);
            }
            return pack::WriteEnd::Completed;
        }
        if (::lseek(out.Fd(), static_cast<off_t>(pos), SEEK_SET) < 0)
            throw base::SystemError("write", options.Out, errno);
        // A large file up to the source's next 64 KiB boundary first: the writer placed its
        // data so that the rest then starts on such a boundary at both ends, where the kernel
        // copies fastest. A smaller one is not placed so, and goes in one copy.
        const int64_t head =
            node.SourceSize < pack::kAlignFrom
                ? 0
                : (pack::kCopyAlignment - node.SourceOffset % pack::kCopyAlignment) %
                      pack::kCopyAlignment;
        for (const auto& [from, size] :
             {std::pair{int64_t{0}, head}, std::pair{head, node.SourceSize - head}}) {
            if (size == 0) continue;
            const int64_t before = done + from;
            const CopySteps steps =
                StepsFor(options, observer, path, options.Out,
                         [&, before](int64_t copied) { progress(before + copied, dataBytes); });
            if (copier.Copy(node.SourceOffset + from, size, out.Fd(), steps) == CopyEnd::Stopped)
                return pack::WriteEnd::Stopped;
        }
        if (patch != nullptr) {
            if (const int err = base::PWriteAll(out.Fd(), patch->Bytes.data(), patch->Bytes.size(),
                                                pos + patch->Offset))
                throw base::SystemError("write", options.Out, err);
        }
        return pack::WriteEnd::Completed;
    };
    RepackResult result = WriteTree(tree, options.Out, writer, options.Container, progress);
    result.Skipped = std::move(skipped);
    return result;
}

}  // namespace pelta::operations
