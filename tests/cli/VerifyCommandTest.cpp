// Runs xisopelta-cli `verify` against small datafiles written here.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/Json.h"
#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/FullDisc.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::cli::Json;
using pelta::pack::TreeNode;
using pelta::testing::TempDir;

// Checks `verify` from end to end on one small game image, written once as a full disc and once
// with the game at offset 0. SetUp hashes the full disc with the CLI's own `hash` command, and Dat
// turns those digests into a datafile, optionally with one attribute altered. The tests then run
// `verify` through Cli and compare its exit code and output. The expected digests come from the
// tool itself, so these tests show that `hash` and `verify` agree, not that the digests are right.
class VerifyCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::byte> game = pelta::pack::BuildImage(
            TreeNode::Dir("", {TreeNode::File("default.xbe", pelta::testing::Xbe("Verify Me")),
                               TreeNode::File("data.bin", pelta::testing::Pattern(200000, 9))}));
        pelta::testing::WriteFullDisc(m_full, game, pelta::image::kXgd3Offset);
        pelta::testing::WriteFullDisc(m_trimmed, game, 0);
        // Must follow the writing of m_full. If hashing fails, the ASSERT ends SetUp and the test
        // body is not run, so Dat never works from empty digests.
        const auto hashed = Cli({"hash", "--json", m_full.string()});
        ASSERT_EQ(hashed.code, 0) << hashed.err;
        m_digests = Json::parse(hashed.out);
    }

    pelta::testing::CliResult Cli(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args}, m_dir.Path());
    }

    // A datafile listing the full disc under the name "Verify Me (World)", with one attribute's
    // value changed when asked.
    fs::path Dat(const std::string& attribute = "", const std::string& value = "") {
        // Every value is kept as a string because the loop below reads each one with
        // `get<std::string>()`. The default `int64_t{0}` also sets the type that `value` returns;
        // a plain 0 would narrow the size to int.
        Json rom = {{"name", "full.iso"},
                    {"size", std::to_string(m_digests.value("size", int64_t{0}))},
                    {"crc", m_digests.value("crc32", "")},
                    {"md5", m_digests.value("md5", "")},
                    {"sha1", m_digests.value("sha1", "")}};
        // Replaces the value of an existing key, so the other attributes still describe the real
        // image.
        if (!attribute.empty()) rom[attribute] = value;
        // An unrelated entry comes first, so a match requires looking past the first game.
        std::string text =
            "<?xml version=\"1.0\"?>\n<datafile>\n  <game name=\"Other\">\n"
            "    <rom name=\"other.iso\" size=\"7\" crc=\"00000000\" md5=\"" +
            std::string(32, '0') + "\" sha1=\"" + std::string(40, '0') +
            "\"/>\n  </game>\n  <game name=\"Verify Me (World)\">\n    <rom";
        // Values are not XML-escaped, so they must not contain quotes, ampersands or `<`.
        for (const auto& [key, v] : rom.items())
            text += " " + key + "=\"" + v.get<std::string>() + "\"";
        text += "/>\n  </game>\n</datafile>\n";
        // A new name for each call: discs1.dat, discs2.dat and so on. The case table below writes
        // all its datafiles before the first run, so with a shared name every case would read the
        // last one written.
        const fs::path path = m_dir / ("discs" + std::to_string(++m_dats) + ".dat");
        // The temporary stream closes at the end of this statement, which flushes the file before
        // the CLI opens it.
        std::ofstream(path) << text;
        return path;
    }

    // Must stay declared before m_full and m_trimmed, whose initializers use it.
    TempDir m_dir;
    fs::path m_full = m_dir / "full.iso";
    fs::path m_trimmed = m_dir / "trimmed.iso";
    Json m_digests;
    int m_dats = 0;
};

TEST_F(VerifyCommandTest, SaysForEachImageWhetherAndHowItMatches) {
    const std::string full = m_full.string() + ": ";
    const std::string trimmed = m_trimmed.string() + ": ";
    const std::string missing = (m_dir / "none.iso").string();
    const std::string sha1 = m_digests.value("sha1", "");
    std::string upper = sha1;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string otherSize = std::to_string(m_digests.value("size", int64_t{0}) + 2048);
    struct Case {
        const char* name;
        fs::path dat;
        std::vector<std::string> images;
        int code;
        std::string out;
    };
    // Each altered datafile differs from the real image in one attribute. A wrong size gives "no
    // entry" even though all the digests are right, while a wrong digest with the right size still
    // names the game and the digest that disagrees.
    const std::vector<Case> cases{
        {"matching", Dat(), {m_full.string()}, 0, full + "matches Verify Me (World)\n"},
        {"hex in capitals",
         Dat("sha1", upper),
         {m_full.string()},
         0,
         full + "matches Verify Me (World)\n"},
        {"wrong size",
         Dat("size", otherSize),
         {m_full.string()},
         1,
         full + "no entry with this size and hash\n"},
        {"CRC32 disagrees",
         Dat("crc", "12345678"),
         {m_full.string()},
         1,
         full + "Verify Me (World) has this size and SHA-1, but its CRC32 disagrees\n"},
        {"MD5 disagrees",
         Dat("md5", std::string(32, 'a')),
         {m_full.string()},
         1,
         full + "Verify Me (World) has this size and SHA-1, but its MD5 disagrees\n"},
        {"SHA-1 disagrees",
         Dat("sha1", std::string(40, 'b')),
         {m_full.string()},
         1,
         full + "Verify Me (World) has this size, but its SHA-1 disagrees\n"},
        {"trimmed image, full-disc entry",
         Dat(),
         {m_trimmed.string()},
         1,
         trimmed + "no entry with this size and hash; the image is trimmed (its game partition "
                   "starts at byte 0), so it cannot match a full-disc entry\n"},
        {"one of several fails",
         Dat(),
         {m_full.string(), missing, m_full.string()},
         1,
         full + "matches Verify Me (World)\n" + missing + ": error: Cannot open file " + missing +
             ": No such file or directory\n" + full + "matches Verify Me (World)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"verify", "--dat", c.dat.string()};
        args.insert(args.end(), c.images.begin(), c.images.end());
        const auto r = Cli(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        // Stays empty even for the missing image: its error goes to stdout in its place among the
        // results, and the image after it is still checked.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(VerifyCommandTest, JsonHasOneObjectAnImage) {
    const auto r = Cli({"verify", "--json", "--dat", Dat("md5", std::string(32, 'a')).string(),
                        m_full.string(), m_trimmed.string()});
    EXPECT_EQ(r.code, 1);
    // Expects one object to a line. The second parse takes all the remaining text, so a third
    // object would make it throw.
    const size_t line = r.out.find('\n');
    ASSERT_NE(line, std::string::npos);
    const Json first = Json::parse(r.out.substr(0, line));
    const Json second = Json::parse(r.out.substr(line + 1));
    EXPECT_EQ(first.value("status", ""), "disagrees");
    EXPECT_EQ(first.value("game", ""), "Verify Me (World)");
    EXPECT_EQ(first.value("rom", ""), "full.iso");
    EXPECT_EQ(first["disagreeing"], Json::array({"md5"}));
    // The default is the opposite of the expected value, here and for the second image, so a
    // missing key fails the check.
    EXPECT_EQ(first.value("trimmed", true), false);
    EXPECT_EQ(first.value("sha1", ""), m_digests.value("sha1", ""));
    EXPECT_EQ(second.value("status", ""), "no_entry");
    EXPECT_TRUE(second["game"].is_null());
    EXPECT_EQ(second.value("trimmed", false), true);
}

// The image itself is good, so the empty stdout shows that no result was printed for it. The
// `game` and `datafile` elements are never closed; the third line has 24 characters, so column 25
// is its newline, where the input ends.
TEST_F(VerifyCommandTest, ABadDatafileStopsBeforeAnyImage) {
    const fs::path dat = m_dir / "bad.dat";
    std::ofstream(dat) << "<datafile>\n<game name=\"A\">\n<rom name=\"a\" size=\"1\"/>\n";
    const auto r = Cli({"verify", "--dat", dat.string(), m_full.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xisopelta-cli: datafile " + dat.string() +
                         " is not XML: Start-end tags mismatch at line 3, column 25\n");
}

}  // namespace
