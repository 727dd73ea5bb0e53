// Scan speed: an image of 20,000 files in 200 folders, scanned through the core with a front end
// that does nothing, from memory and from a file in interleaved pairs. Prints the medians and the
// median of the pairs' ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "operations/RunObserver.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"

using pelta::bench::Median;

namespace {

using namespace pelta;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 21;

pack::TreeNode Tree() {
    std::vector<pack::TreeNode> folders;
    for (int f = 0; f < kFolders; ++f) {
        std::vector<pack::TreeNode> files;
        for (int i = 0; i < kFilesPerFolder; ++i) {
            files.push_back(pack::TreeNode::File("file_" + std::to_string(i) + ".bin",
                                                 i == 0 ? std::string(1000, 'x') : ""));
        }
        folders.push_back(pack::TreeNode::Dir("FOLDER_" + std::to_string(f), std::move(files)));
    }
    return pack::TreeNode::Dir("", std::move(folders));
}

double ScanSeconds(std::unique_ptr<image::BlockSource> source, int64_t& entries) {
    operations::RunObserver ui;  // every method does nothing
    operations::Session session;
    session.ImageFile = std::move(source);
    const auto start = std::chrono::steady_clock::now();
    const operations::ScanResult result = operations::ScanImage(session, ui);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    entries = result.Files + result.Folders;
    return took.count();
}

}  // namespace

int main() {
    const pack::TreeNode tree = Tree();
    const auto bytes = pack::BuildImage(tree);
    const auto path = std::filesystem::temp_directory_path() /
                      ("xisopelta-scanbench-" + std::to_string(::getpid()) + ".iso");
    pack::WriteImageFile(tree, path);

    // Interleaved pairs, so a drift in the machine's speed touches both sides alike.
    std::vector<double> memory, file, ratio;
    int64_t entries = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double m = ScanSeconds(std::make_unique<image::MemorySource>(bytes), entries);
        const double f = ScanSeconds(image::FileSource::Open(path), entries);
        memory.push_back(m);
        file.push_back(f);
        ratio.push_back(f / m);
    }
    std::filesystem::remove(path);
    for (const auto& [what, times] : {std::pair{"memory", &memory}, std::pair{"file", &file}}) {
        const double median = Median(*times);
        std::printf("%-8s %lld entries, median of %d: %.2f ms (%.0f entries per second)\n", what,
                    static_cast<long long>(entries), kRounds, median * 1000.0,
                    static_cast<double>(entries) / median);
    }
    std::printf("file / memory, median of the pairs: %.2f\n", Median(ratio));
    return 0;
}
