// Trees to pack, built in the test, and the two ways of reading a tree back for comparison:
// from a host folder, and from an image through the project's walk.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "image/BlockSource.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "support/TestData.h"

namespace pelta::testing {

// A folder ("/" at the end of its path) or a file's bytes, by path (UTF-8).
using FlatTree = std::map<std::string, std::string>;

inline void PutFile(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Names whose upper-cased order differs from their byte order, a folder of 700 entries whose
// table spans sectors, 12 levels of folders, an empty folder and file, sizes around a sector.
inline void MakeMixedTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    PutFile(root / "Zeta.txt", Pattern(1, 1));
    PutFile(root / "_under", Pattern(2047, 2));
    PutFile(root / "alpha", "");
    PutFile(root / "Beta", Pattern(2048, 3));
    PutFile(root / "beta2", Pattern(2049, 4));
    PutFile(root / "caf\xC3\xA9.txt", Pattern(10, 5));
    fs::create_directories(root / "EmptyDir");
    for (int i = 0; i < 700; ++i) {
        const std::string name = (i % 3 == 0   ? "Item-"
                                  : i % 3 == 1 ? "item_"
                                               : "ITEM.") +
                                 std::to_string(i * 7919 % 1000);
        PutFile(root / "Many" / name, Pattern(static_cast<size_t>(i % 5), 100 + i));
    }
    fs::path deep = root;
    for (int level = 1; level <= 12; ++level) deep /= "Level" + std::to_string(level);
    PutFile(deep / "leaf.bin", Pattern(5000, 6));
}

inline FlatTree ReadHostTree(const std::filesystem::path& root) {
    FlatTree tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = e.path().lexically_relative(root).generic_string();
        if (e.is_directory())
            tree[path + "/"] = "";
        else
            tree[path] = ReadAll(e.path());
    }
    return tree;
}

// The image's tree as the walk reads it, with every file's bytes; the checks of the volume
// descriptor must pass.
inline FlatTree ReadImageTree(image::BlockSource& source) {
    const image::VolumeInfo volume = image::CheckVolume(source);
    EXPECT_TRUE(volume.SizeOk && volume.HeaderOk && volume.TailOk);
    struct Collect : image::WalkActions {
        explicit Collect(image::BlockSource& s) : source(s) {}
        void Folder(const image::WalkStep& s) override {
            tree[image::JoinNames(s.Path, image::NameText::Utf8) + "/"] = "";
        }
        void File(const image::WalkStep& s) override {
            const image::DirEntry& e = s.Entry();
            std::string data(static_cast<size_t>(e.FileSize), '\0');
            EXPECT_EQ(source.ReadAt(e.StartSector * image::kSectorSize,
                                    std::as_writable_bytes(std::span(data))),
                      data.size());
            tree[image::JoinNames(s.Path, image::NameText::Utf8)] = data;
        }
        image::BlockSource& source;
        FlatTree tree;
    } collect(source);
    EXPECT_EQ(image::Walk(source, collect), image::WalkEnd::Completed);
    return collect.tree;
}

// Files and folders the images in folder holds besides the given ones (temporary files, say).
inline std::vector<std::string> OtherFiles(const std::filesystem::path& folder,
                                           const std::vector<std::string>& expected) {
    std::vector<std::string> others;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            others.push_back(name);
    }
    return others;
}

}  // namespace pelta::testing
