#pragma once

// Damaged and unusual images, each with the outcome the program must reach on it. The core test
// (tests/operations) and the command-line test (tests/cli) run the same table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Cp1252.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/TestData.h"

namespace pelta::testing::damaged {

namespace fs = std::filesystem;
using pack::TreeNode;

enum class Outcome {
    NotAnImage,    // refused by the load checks: no scan, no extraction
    ScanFails,     // the scan stops with the message; so does an extraction
    ExtractFails,  // the scan passes; the extraction stops with the message
    Extracts,      // the extraction completes
};

// File data of lower-case letters only (see GameTree).
inline std::string Noise(size_t size, uint32_t seed) {
    return Pattern(size, seed, Alphabet::LowerCase);
}

// Every name in these trees is unique and upper-case, and file data is lower-case, so an entry
// can be found by its name and a local file matched to its source by its name alone.
inline TreeNode GameTree(std::vector<TreeNode> extra = {}) {
    TreeNode root = TreeNode::Dir(
        "",
        {
            TreeNode::File("ALPHA", Noise(3000, 1)),
            TreeNode::File("DEFAULT.XBE", Xbe("Game", 700, Alphabet::LowerCase)),
            TreeNode::Dir("DIR", {TreeNode::File("BRAVO", Noise(5000, 2)),
                                  TreeNode::File("CAT", Noise(100, 3)),
                                  TreeNode::Dir("SUB", {TreeNode::File("CHARLIE", "charlie")})}),
            TreeNode::File("ZULU", "zz"),
        });
    for (TreeNode& node : extra) root.Children.push_back(std::move(node));
    return root;
}

// Folders D1 (outermost) to D<levels>, the last holding the file LEAF.
inline TreeNode DeepTree(int levels) {
    TreeNode node = TreeNode::File("LEAF", "leaf");
    for (int i = levels; i >= 1; --i)
        node = TreeNode::Dir("D" + std::to_string(i), {std::move(node)});
    return TreeNode::Dir("", {std::move(node)});
}

inline size_t TableOf(const std::vector<std::byte>& b, std::string_view folder) {
    return size_t{GetLe32(b, FindEntry(b, folder) + 4)} * 2048;
}
inline size_t DataOf(const std::vector<std::byte>& b, std::string_view file) {
    return size_t{GetLe32(b, FindEntry(b, file) + 4)} * 2048;
}
// Offset of an entry within its table, in the 4-byte units links use.
inline uint16_t LinkTo(const std::vector<std::byte>& b, std::string_view table,
                       std::string_view entry) {
    return static_cast<uint16_t>((FindEntry(b, entry) - TableOf(b, table)) / 4);
}
inline void Rename(std::vector<std::byte>& b, std::string_view from, std::string_view to) {
    const size_t at = FindEntry(b, from);
    b.at(at + 13) = std::byte(static_cast<uint8_t>(to.size()));
    for (size_t i = 0; i < to.size(); ++i)
        b.at(at + 14 + i) = std::byte(static_cast<uint8_t>(to[i]));
}

struct Case {
    const char* Name;
    TreeNode (*Tree)();
    void (*Patch)(std::vector<std::byte>&);
    Outcome Expected;
    // Part of the message the user must read (the scan's, or the extraction's).
    const char* Message;
    bool TitleBox = false;
};

inline void NoPatch(std::vector<std::byte>&) {}

inline const std::array<Case, 26>& Cases() {
    static const std::array<Case, 26> cases{{
        {"cut short inside a table", [] { return GameTree(); },
         [](auto& b) { b.resize(TableOf(b, "DIR") + 20); }, Outcome::ScanFails,
         "runs past the end of the image"},
        {"cut short inside a file's data",
         [] {
             return TreeNode::Dir("", {TreeNode::File("ALPHA", Noise(3000, 1)),
                                       TreeNode::File("BIG", Noise(6000, 4))});
         },
         [](auto& b) { b.resize(DataOf(b, "BIG") + 2500); }, Outcome::ExtractFails,
         "Cannot extract BIG: the image holds only 2500 of its 6000 bytes"},
        {"cut short inside the descriptor (past the size check)", [] { return GameTree(); },
         [](auto& b) { b.resize(67540); }, Outcome::ScanFails,
         "the directory table of the root lies at sector 33, past the end of the image"},
        {"root sector past the end", [] { return GameTree(); },
         [](auto& b) { PutLe32(b, kRootSectorAt, 0x00FFFFFF); }, Outcome::ScanFails,
         "the directory table of the root lies at sector 16777215, past the end of the image"},
        {"child offset past its table", [] { return GameTree(); },
         [](auto& b) { PutLe16(b, FindEntry(b, "CAT"), 0x7FFF); }, Outcome::ScanFails,
         "an entry offset (byte 131068) lies outside the 2048-byte directory table"},
        {"cycle of offsets", [] { return GameTree(); },
         [](auto& b) { PutLe16(b, FindEntry(b, "SUB") + 2, LinkTo(b, "DIR", "BRAVO")); },
         Outcome::ScanFails, "twice (its links form a loop)"},
        {"self-referencing folder", [] { return GameTree(); },
         [](auto& b) {
             PutLe32(b, FindEntry(b, "DIR") + 4, GetLe32(b, kRootSectorAt));
             PutLe32(b, FindEntry(b, "DIR") + 8, GetLe32(b, kRootSizeAt));
         },
         Outcome::ScanFails,
         "the root folder and folder \"DIR\" share the directory table at sector 33"},
        {"folder table reached from two folders",
         [] { return GameTree({TreeNode::Dir("DIS", {TreeNode::File("INSIDE", "inside")})}); },
         [](auto& b) {
             PutLe32(b, FindEntry(b, "DIS") + 4, GetLe32(b, FindEntry(b, "DIR") + 4));
             PutLe32(b, FindEntry(b, "DIS") + 8, GetLe32(b, FindEntry(b, "DIR") + 8));
         },
         Outcome::ScanFails, "folder \"DIR\" and folder \"DIS\" share the directory table"},
        {"two entries of one name", [] { return GameTree({TreeNode::File("ZULV", "q")}); },
         [](auto& b) { Rename(b, "ZULV", "ZULU"); }, Outcome::ScanFails,
         "damaged image: the root folder holds two entries named \"ZULU\""},
        {"two names that differ only in case", [] { return GameTree(); },
         [](auto& b) { Rename(b, "CAT", "sub"); }, Outcome::ScanFails,
         "damaged image: folder \"DIR\" holds two entries named \"sub\" and \"SUB\""},
        {"no-child links of 0xFFFF", [] { return GameTree(); },
         [](auto& b) {
             for (const char* name :
                  {"ALPHA", "DEFAULT.XBE", "DIR", "BRAVO", "CAT", "SUB", "CHARLIE", "ZULU"})
                 NoChildAsSentinel(b, FindEntry(b, name));
         },
         Outcome::Extracts, ""},
        {"depth 255 (the deepest allowed)", [] { return DeepTree(255); }, NoPatch,
         Outcome::Extracts, ""},
        {"depth 256", [] { return DeepTree(255); },
         [](auto& b) {
             const size_t leaf = FindEntry(b, "LEAF");
             b.at(leaf + 12) = std::byte{16};  // the file becomes a folder one level too deep
             PutLe32(b, leaf + 8, 0);
         },
         Outcome::ScanFails, "folder \"LEAF\" lies more than 255 levels deep"},
        {"name length running past the table", [] { return GameTree(); },
         [](auto& b) {
             PutLe32(b, FindEntry(b, "DIR") + 8, 20);  // room for CAT's entry and nothing more
             b.at(FindEntry(b, "CAT") + 13) = std::byte{100};
         },
         Outcome::ScanFails, "runs past the table's end (20 bytes)"},
        {"entry name \".\"", [] { return GameTree({TreeNode::File("Q", "q")}); },
         [](auto& b) { Rename(b, "Q", "."); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name is \".\""},
        {"folder name \"..\"",
         [] { return GameTree({TreeNode::Dir("QQ", {TreeNode::File("INSIDE", "inside")})}); },
         [](auto& b) { Rename(b, "QQ", ".."); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name is \"..\""},
        {"entry name \"..\"", [] { return GameTree({TreeNode::File("QQ", "q")}); },
         [](auto& b) { Rename(b, "QQ", ".."); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name is \"..\""},
        {"entry name \"a/b\"", [] { return GameTree({TreeNode::File("AQB", "q")}); },
         [](auto& b) { Rename(b, "AQB", "a/b"); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name holds \"/\" (\"a/b\")"},
        {"folder name \"../b\"",
         [] { return GameTree({TreeNode::Dir("QQQQ", {TreeNode::File("INSIDE", "inside")})}); },
         [](auto& b) { Rename(b, "QQQQ", "../b"); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name holds \"/\" (\"../b\")"},
        {"entry name \"a\\b\"", [] { return GameTree({TreeNode::File("ARB", "q")}); },
         [](auto& b) { Rename(b, "ARB", "a\\b"); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name holds \"\\\" (\"a\\b\")"},
        {"entry name with a NUL", [] { return GameTree({TreeNode::File("ASB", "q")}); },
         [](auto& b) { Rename(b, "ASB", std::string_view("a\0b", 3)); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name holds a zero byte "
         "(\"a\\x00b\")"},
        // Shown names stop at the zero byte, so this one would be taken for its neighbour.
        {"name with a NUL beside the name before it",
         [] { return GameTree({TreeNode::File("ZULUS", "q")}); },
         [](auto& b) { Rename(b, "ZULUS", std::string_view("ZULU\0", 5)); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name holds a zero byte "
         "(\"ZULU\\x00\")"},
        {"empty entry name", [] { return GameTree({TreeNode::File("E", "q")}); },
         [](auto& b) { Rename(b, "E", ""); }, Outcome::ScanFails,
         "damaged image: the root folder holds an entry whose name is empty"},
        {"file size past the end of the image", [] { return GameTree(); },
         [](auto& b) { PutLe32(b, FindEntry(b, "ZULU") + 8, 0x7FFFFFF0); }, Outcome::ExtractFails,
         "Cannot extract ZULU: the image holds only "},
        {"DEFAULT.XBE of 100 bytes with the title box checked",
         [] { return TreeNode::Dir("", {TreeNode::File("DEFAULT.XBE", Noise(100, 5))}); }, NoPatch,
         Outcome::Extracts, "", true},
        {"image of exactly 67528 bytes", [] { return GameTree(); },
         [](auto& b) { b.resize(67528); }, Outcome::NotAnImage, ""},
    }};
    return cases;
}

// A test name for row index: its words run together ("depth 256" -> "Depth256_9").
inline std::string RowName(size_t index) {
    std::string name;
    bool upper = true;
    for (const char ch : std::string(Cases()[index].Name)) {
        const bool alnum =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (alnum) name += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        upper = !alnum;
    }
    return name + "_" + std::to_string(index);
}

inline std::vector<std::byte> Build(const Case& c) {
    std::vector<std::byte> bytes = pack::BuildImage(c.Tree());
    c.Patch(bytes);
    return bytes;
}

// Every path below folder with a fingerprint of what lies there (kind, size, bytes of small files).
inline std::map<std::string, std::string> Snapshot(const fs::path& folder,
                                                   const fs::path& skip = {}) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status st = it->symlink_status();
        std::string print = std::to_string(static_cast<int>(st.type()));
        if (fs::is_regular_file(st)) {
            const auto size = fs::file_size(it->path());
            print += " " + std::to_string(size);
            if (size < 100000) print += " " + ReadAll(it->path());
        }
        out[fs::relative(it->path(), folder).string()] = print;
    }
    return out;
}

// The bytes of every file of the tree, by its (unique) local name.
inline void FilesByName(const TreeNode& node, std::map<std::string, std::string>& out) {
    for (const TreeNode& child : node.Children) {
        if (child.Folder) {
            FilesByName(child, out);
        } else {
            out[base::Cp1252ToUtf8(child.Name)] = child.Data;
        }
    }
}

// Names of files below folder that are not whole copies of a file of the tree: a file left
// half-written, padded, or created under a name the image should not have been able to give.
inline std::vector<std::string> IncompleteFiles(const TreeNode& tree, const fs::path& folder) {
    std::map<std::string, std::string> files;
    FilesByName(tree, files);
    std::vector<std::string> bad;
    if (!fs::exists(folder)) return bad;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_directory()) continue;
        const auto it = files.find(e.path().filename().string());
        if (it == files.end() || !e.is_regular_file() || ReadAll(e.path()) != it->second) {
            bad.push_back(fs::relative(e.path(), folder).string());
        }
    }
    return bad;
}

}  // namespace pelta::testing::damaged
