// Runs xisopelta-cli `hash` and checks its digests against md5sum, sha1sum and
// Python's zlib on the same bytes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/Json.h"
#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/FullDisc.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::cli::Json;
using pelta::pack::TreeNode;
using pelta::testing::Pattern;
using pelta::testing::ShellQuoted;
using pelta::testing::TempDir;

// The first word a shell command prints.
std::string FirstWord(const std::string& command) {
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return {};
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    ::pclose(out);
    return text.substr(0, text.find_first_of(" \n"));
}

struct ToolDigests {
    std::string Crc32, Md5, Sha1;
};

// What the outside tools say of a file.
ToolDigests Tools(const fs::path& file) {
    const std::string f = ShellQuoted(file.string());
    return {FirstWord("python3 -c 'import sys, zlib; print(\"%08x\" % "
                      "zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
                      f),
            FirstWord("md5sum " + f), FirstWord("sha1sum " + f)};
}

void ExpectDigests(const Json& got, const ToolDigests& want) {
    EXPECT_EQ(got.value("crc32", ""), want.Crc32);
    EXPECT_EQ(got.value("md5", ""), want.Md5);
    EXPECT_EQ(got.value("sha1", ""), want.Sha1);
}

TreeNode Game() {
    return TreeNode::Dir(
        "", {TreeNode::File("default.xbe", pelta::testing::Xbe("Hash Me")),
             TreeNode::File("empty.bin", ""),
             // Larger than two blocks of the digest pass, so its digests are made side by side.
             TreeNode::File("big.bin", Pattern((17 << 20) + 123, 4)),
             TreeNode::Dir("media", {TreeNode::File("intro.bik", Pattern(5000, 5)),
                                     TreeNode::Dir("deep", {TreeNode::File("x.txt", "x")})})});
}

class HashCommandTest : public ::testing::Test {
protected:
    pelta::testing::CliResult Cli(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args}, m_dir.Path());
    }
    TempDir m_dir;
};

TEST_F(HashCommandTest, DigestsOfTheFileAndItsPartitionAreThoseOfTheTools) {
    const std::vector<std::byte> game =
        pelta::pack::BuildImage(TreeNode::Dir("", {TreeNode::File("a.bin", Pattern(300000, 1))}));
    for (const pelta::testing::DiscLayoutCase& c : pelta::testing::kDiscLayouts) {
        // The two larger offsets cost only time here: the smallest shows the full-disc path.
        if (c.offset > pelta::image::kXgd3Offset) continue;
        SCOPED_TRACE(c.name);
        const fs::path image = m_dir / (std::string(c.name) + ".iso");
        pelta::testing::WriteFullDisc(image, game, c.offset, {.tail = 5000});
        const fs::path partition = m_dir / "partition.bin";
        ASSERT_EQ(
            std::system(("dd if=" + ShellQuoted(image.string()) +
                         " of=" + ShellQuoted(partition.string()) +
                         " bs=1M iflag=skip_bytes status=none skip=" + std::to_string(c.offset))
                            .c_str()),
            0);

        const auto json = Cli({"hash", "--json", image.string()});
        ASSERT_EQ(json.code, 0) << json.err;
        const Json out = Json::parse(json.out);
        EXPECT_EQ(out.value("size", int64_t{0}), static_cast<int64_t>(fs::file_size(image)));
        ExpectDigests(out, Tools(image));
        EXPECT_EQ(out.value("layout", ""), c.name);
        EXPECT_EQ(out.value("partition_offset", int64_t{-1}), c.offset);
        EXPECT_EQ(out["partition"].value("size", int64_t{0}),
                  static_cast<int64_t>(fs::file_size(partition)));
        const ToolDigests part = Tools(partition);
        ExpectDigests(out["partition"], part);

        const auto text = Cli({"hash", image.string()});
        EXPECT_EQ(text.code, 0);
        EXPECT_NE(text.out.find("SHA-1:           " + Tools(image).Sha1 + "\n"), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("Partition SHA-1: " + part.Sha1 + "\n"), std::string::npos);
        EXPECT_EQ(text.err, "");  // no progress line off a terminal
    }
}

TEST_F(HashCommandTest, FileDigestsAreThoseOfTheExtractedFilesInWalkOrder) {
    const fs::path image = m_dir / "game.iso";
    pelta::testing::WriteFullDisc(image, pelta::pack::BuildImage(Game()),
                                  pelta::image::kXgd3Offset);
    const auto hashed = Cli({"hash", "--files", "--json", image.string()});
    ASSERT_EQ(hashed.code, 0) << hashed.err;
    ASSERT_EQ(Cli({"extract", "-C", (m_dir / "out").string(), image.string()}).code, 0);
    const auto listed = Cli({"ls", "--json", image.string()});
    ASSERT_EQ(listed.code, 0);

    std::vector<std::string> walk;
    for (const Json& entry : Json::parse(listed.out))
        if (!entry.value("folder", true)) walk.push_back(entry.value("path", ""));
    std::vector<std::string> paths;
    const Json out = Json::parse(hashed.out);
    for (const Json& file : out["files"]) {
        const std::string path = file.value("path", "");
        SCOPED_TRACE(path);
        paths.push_back(path);
        const fs::path extracted = m_dir / "out" / path;
        EXPECT_EQ(file.value("size", int64_t{-1}), static_cast<int64_t>(fs::file_size(extracted)));
        const ToolDigests tools = Tools(extracted);
        EXPECT_EQ(file.value("crc32", ""), tools.Crc32);
        EXPECT_EQ(file.value("sha1", ""), tools.Sha1);
    }
    EXPECT_EQ(paths, walk);
    EXPECT_EQ(paths.size(), 5u);
}

TEST_F(HashCommandTest, RefusesWhatItCannotHash) {
    const fs::path plain = m_dir / "plain.bin";
    pelta::testing::WriteBytes(plain, std::vector<std::byte>(100000, std::byte{7}));
    // A file cut short inside big.bin's data, with every table in place.
    std::vector<std::byte> cut = pelta::pack::BuildImage(
        TreeNode::Dir("", {TreeNode::File("big.bin", Pattern((17 << 20) + 123, 4))}));
    const size_t big = pelta::testing::GetLe32(cut, pelta::testing::FindEntry(cut, "big.bin") + 4);
    cut.resize(big * 2048 + 1000);
    const fs::path damaged = m_dir / "cut.iso";
    pelta::testing::WriteBytes(damaged, cut);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases{
        {"any file hashes, without a partition", {"hash", "--json", plain.string()}, 0, ""},
        {"files of no image",
         {"hash", "--files", plain.string()},
         1,
         "xisopelta-cli: not an xISO image: header identifier not found\n"},
        {"files past the end",
         {"hash", "--files", damaged.string()},
         1,
         "xisopelta-cli: Cannot hash big.bin: the image holds only 1000 of its 17825915 bytes\n"},
        {"no such file",
         {"hash", (m_dir / "none.iso").string()},
         1,
         "xisopelta-cli: Cannot open file " + (m_dir / "none.iso").string() +
             ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Cli(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
    }
    const Json plainOut = Json::parse(Cli({"hash", "--json", plain.string()}).out);
    EXPECT_TRUE(plainOut["partition"].is_null());
    ExpectDigests(plainOut, Tools(plain));
}

}  // namespace
