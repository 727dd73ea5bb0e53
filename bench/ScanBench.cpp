// Scan speed: an image of 20,000 files in 200 folders, scanned through the core with a front end
// that does nothing, from memory and from a file. Prints entries per second.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "operations/Frontend.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"

namespace {

using namespace pelta;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 5;

image::TreeNode Tree() {
    std::vector<image::TreeNode> folders;
    for (int f = 0; f < kFolders; ++f) {
        std::vector<image::TreeNode> files;
        for (int i = 0; i < kFilesPerFolder; ++i) {
            files.push_back(image::TreeNode::File("file_" + std::to_string(i) + ".bin",
                                                  i == 0 ? std::string(1000, 'x') : ""));
        }
        folders.push_back(image::TreeNode::Dir("FOLDER_" + std::to_string(f), std::move(files)));
    }
    return image::TreeNode::Dir("", std::move(folders));
}

void Measure(const char* what, const std::function<std::unique_ptr<image::BlockSource>()>& open) {
    operations::Frontend ui;  // every method does nothing
    double best = 1e30;
    int64_t entries = 0;
    for (int round = 0; round < kRounds; ++round) {
        operations::Session session;
        session.ImageFile = open();
        session.Walk.TableSectors[0] = image::CheckVolume(*session.ImageFile).RootSector;
        const auto start = std::chrono::steady_clock::now();
        const operations::ScanResult result = operations::ScanImage(session, ui);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        entries = result.Files + result.Folders;
    }
    std::printf("%-8s %lld entries in %.2f ms: %.0f entries per second\n", what,
                static_cast<long long>(entries), best * 1000.0,
                static_cast<double>(entries) / best);
}

}  // namespace

int main() {
    const image::TreeNode tree = Tree();
    const auto bytes = image::BuildImage(tree);
    Measure("memory", [&] { return std::make_unique<image::MemorySource>(bytes); });

    const auto path = std::filesystem::temp_directory_path() /
                      ("xisopelta-scanbench-" + std::to_string(::getpid()) + ".iso");
    image::WriteImageFile(tree, path);
    Measure("file", [&] { return image::FileSource::Open(path); });
    std::filesystem::remove(path);
    return 0;
}
