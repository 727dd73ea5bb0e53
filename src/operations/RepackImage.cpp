#include "operations/RepackImage.h"

#include <unistd.h>

#include <cerrno>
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

constexpr int64_t kAlignment = int64_t{64} << 10;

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
    RepackResult result;
    pack::TreeNode tree = ReadImageTree(*session.ImageFile);

    pack::WriterOptions writer;
    writer.Overwrite = options.Overwrite;
    // Every refusal (and the figures for the progress) before anything is written.
    result.Figures = pack::CheckTree(tree, writer);
    std::error_code ec;
    if (!options.Overwrite && fs::exists(fs::symlink_status(options.Out, ec)))
        throw base::SystemError("write", options.Out, EEXIST, "the file already exists");

    std::map<const pack::TreeNode*, TitlePatch> titles;
    if (options.Title && !options.Title->empty()) {
        EncodeXbeTitle(*options.Title);  // refused even where no XBE could take it
        FindTitlePatches(*session.ImageFile, tree, *options.Title, titles);
    }

    // One copier for the run: what it learns of the system (an in-kernel copy refused between
    // these two files, say) holds for every file.
    ImageCopier copier(*session.ImageFile, options.Pace);
    const int64_t total = result.Figures.DataBytes;
    int64_t done = 0;
    auto report = [&](int64_t bytes) {
        if (options.Progress) options.Progress(bytes, total);
    };
    writer.Stop = [&] {
        observer.Pump();
        return Stopping(options);
    };
    writer.Progress = [&](int64_t bytes) {
        done = bytes;
        report(done);
    };
    writer.CopySource = [&](const pack::TreeNode& node, std::string_view path, int out,
                            int64_t pos) {
        if (::lseek(out, static_cast<off_t>(pos), SEEK_SET) < 0)
            throw base::SystemError("write", options.Out, errno);
        // Up to the source's next 64 KiB boundary first: the writer placed the data so that
        // the rest then starts on such a boundary at both ends, where the kernel copies fastest.
        const int64_t head =
            std::min(node.SourceSize, (kAlignment - node.SourceOffset % kAlignment) % kAlignment);
        for (const auto& [from, size] :
             {std::pair{int64_t{0}, head}, std::pair{head, node.SourceSize - head}}) {
            if (size == 0) continue;
            const int64_t before = done + from;
            const CopySteps steps =
                StepsFor(options, observer, path, options.Out,
                         [&, before](int64_t copied) { report(before + copied); });
            if (copier.Copy(node.SourceOffset + from, size, out, steps) == CopyEnd::Stopped)
                return pack::WriteEnd::Stopped;
        }
        if (const auto title = titles.find(&node); title != titles.end()) {
            const TitlePatch& patch = title->second;
            if (const int err = base::PWriteAll(out, patch.Bytes.data(), patch.Bytes.size(),
                                                pos + patch.Offset))
                throw base::SystemError("write", options.Out, err);
        }
        return pack::WriteEnd::Completed;
    };
    result.End = pack::WriteImageFile(tree, options.Out, writer);
    return result;
}

}  // namespace pelta::operations
