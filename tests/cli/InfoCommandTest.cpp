// Runs xisopelta-cli `info` and `ls` on images made by the image writer.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/Json.h"
#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

using pelta::pack::TreeNode;
using pelta::testing::ReadAll;
using pelta::testing::ShellQuoted;
using pelta::testing::TempDir;

using Output = pelta::testing::CliResult;

class InfoCommandTest : public ::testing::Test {
protected:
    Output Cli(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args}, m_dir.Path());
    }

    std::string Image(const std::string& name, std::vector<std::byte> bytes) {
        const auto path = m_dir / name;
        pelta::testing::WriteBytes(path, bytes);
        return path.string();
    }

    static std::vector<std::byte> Sample() {
        std::string xbe(1024, '\0');
        xbe[280] = '\x90';
        xbe[412] = 'G';
        xbe[414] = '\xe9';  // Windows-1252 e acute
        return pelta::pack::BuildImage(
            TreeNode::Dir("", {TreeNode::File("default.xbe", xbe),
                               TreeNode::Dir("Sub", {TreeNode::File("a \"b\".txt", "abc")})}));
    }

    TempDir m_dir;
};

TEST_F(InfoCommandTest, PrintsChecksAndScanFigures) {
    const std::string image = Image("good.iso", Sample());
    const Output json = Cli({"info", "--json", image});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"file\":\"" + image +
                  "\",\"size\":75776,\"container\":null,\"size_ok\":true,\"header_ok\":true,\"tail_ok\":true,"
                  "\"layout\":\"xiso\",\"partition_offset\":0,\"files\":2,\"folders\":1,\"total_"
                  "size\":1027,\"titles\":[\"G\u00e9\"],\"console_problems\":[{\"path\":"
                  "\"Sub/a \\\"b\\\".txt\",\"problem\":\"name holds \\\"\\\"\\\", which the "
                  "console does not allow\"}]}\n");
    EXPECT_EQ(json.err, "");

    const Output text = Cli({"info", image});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("Files:       2\nFolders:     1\nTotal size:  1027 bytes (1 "
                            "Kb)\nTitle:       G\u00e9\n"),
              std::string::npos)
        << text.out;
}

TEST_F(InfoCommandTest, ListsWhatTheConsoleCannotHold) {
    const std::string deep(39, 'd');
    TreeNode file = TreeNode::File(std::string(30, 'f'), "x");
    for (int i = 5; i > 0; --i) file = TreeNode::Dir(deep + std::to_string(i), {file});
    const std::string image =
        Image("limits.iso",
              pelta::pack::BuildImage(TreeNode::Dir("", {TreeNode::File("tab\there", ""), file}),
                                      pelta::testing::AnyNames()));
    const std::string longPath =
        deep + "1/" + deep + "2/" + deep + "3/" + deep + "4/" + deep + "5/" + std::string(30, 'f');

    // Below the game folder alone the path fits; below /E/Games/Halo it does not.
    const Output bare = Cli({"info", image});
    EXPECT_EQ(bare.code, 0) << bare.err;
    EXPECT_NE(bare.out.find("\nConsole:     tab\\x09here: name holds byte 0x09, which the console "
                            "does not allow\n"),
              std::string::npos)
        << bare.out;
    EXPECT_EQ(bare.out.find("path on the console"), std::string::npos) << bare.out;

    const Output json = Cli({"info", "--json", "--partition", "/E/Games/", "--dir", "Halo", image});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find(R"("console_problems":[{"path":")" + longPath +
                            R"j(","problem":"path on the console is 249 characters long (at )j"
                            R"j(most 240)"},{"path":"tab\there","problem":"name holds byte 0x09, )j"
                            R"j(which the console does not allow"}]})j"),
              std::string::npos)
        << json.out;
}

TEST_F(InfoCommandTest, RejectedImagesExitOneWithAReason) {
    std::vector<std::byte> lower(70000, std::byte{0});
    std::memcpy(lower.data() + 65536, "microsoft*xbox*media", 20);
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        const char* json;
        const char* reason;
    };
    const std::array<Case, 2> cases = {{
        {"small.iso", std::vector<std::byte>(67528),
         R"("size":67528,"container":null,"size_ok":false,"header_ok":false,"tail_ok":false,"layout":"xiso",)"
         R"("partition_offset":0})",
         "not an xISO image: 67528 bytes or less"},
        {"lower.iso", lower,
         R"("size":70000,"container":null,"size_ok":true,"header_ok":false,"tail_ok":false,"layout":"xiso",)"
         R"("partition_offset":0})",
         "not an xISO image: header identifier not found"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Image(c.name, c.bytes);
        const Output out = Cli({"info", "--json", image});
        EXPECT_EQ(out.code, 1);
        EXPECT_NE(out.out.find(c.json), std::string::npos) << out.out;
        EXPECT_EQ(out.err, "xisopelta-cli: " + image + ": " + c.reason + "\n");
    }
    const Output missing = Cli({"info", (m_dir / "none.iso").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "xisopelta-cli: Cannot open file " + (m_dir / "none.iso").string() +
                               ": No such file or directory\n");
    EXPECT_EQ(Cli({"info"}).code, 2);
}

// A FIFO nobody writes to once hung every command in its open; now each refuses it at once.
TEST_F(InfoCommandTest, AFifoIsRefusedByEveryCommand) {
    const auto fifo = m_dir / "fifo.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"info", fifo.string()},
        {"ls", fifo.string()},
        {"extract", "--quiet", "-C", (m_dir / "dest").string(), fifo.string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Output out = Cli(args);
        EXPECT_EQ(out.code, 1);
        EXPECT_NE(out.err.find("Cannot open file " + fifo.string() + ": not a regular file"),
                  std::string::npos)
            << out.err;
    }
}

TEST_F(InfoCommandTest, DamagedImageShowsWhatItCouldThenFails) {
    auto bytes = Sample();
    pelta::testing::PutLe32(bytes, pelta::testing::FindEntry(bytes, "Sub") + 4, 0x00FFFFFF);
    const std::string image = Image("damaged.iso", bytes);
    const Output out = Cli({"info", "--json", image});
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.out.find("\"files\":1,\"folders\":1,\"total_size\":1024,\"titles\":[\"G\u00e9\"],"
                           "\"console_problems\":[],\"error\":\"damaged image: "),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.err.rfind("xisopelta-cli: " + image +
                                ": damaged image: the directory table of folder \"Sub\"",
                            0),
              0u)
        << out.err;

    const Output ls = Cli({"ls", image});
    EXPECT_EQ(ls.code, 1);
    EXPECT_EQ(ls.out, "file         1024 default.xbe\nfolder       2048 Sub\n");
    EXPECT_NE(ls.err.find("past the end of the image"), std::string::npos);
    // A path is looked up through the tables on its way: damage elsewhere is not read.
    const Output file = Cli({"ls", image, "DEFAULT.XBE"});
    EXPECT_EQ(file.code, 0) << file.err;
    EXPECT_EQ(file.out, "file         1024 default.xbe\n");
    for (const char* below : {"Sub", "sub/a.txt"}) {
        SCOPED_TRACE(below);
        const Output damaged = Cli({"ls", image, below});
        EXPECT_EQ(damaged.code, 1);
        EXPECT_NE(damaged.err.find("past the end of the image"), std::string::npos) << damaged.err;
    }
}

// A DEFAULT.XBE too short to hold a title, or with an empty one, has none to show.
TEST_F(InfoCommandTest, AnXbeWithoutATitleShowsNone) {
    const std::string image = Image(
        "untitled.iso",
        pelta::pack::BuildImage(TreeNode::Dir(
            "",
            {TreeNode::File("default.xbe", std::string(100, 'x')),
             TreeNode::Dir("a", {TreeNode::File("default.xbe", pelta::testing::Xbe(""))}),
             TreeNode::Dir("b", {TreeNode::File("default.xbe", pelta::testing::Xbe("Game"))})})));
    const Output text = Cli({"info", image});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("\nTitle:       (none)\nTitle:       Game\nTitle:       (none)\n"),
              std::string::npos)
        << text.out;
    const Output json = Cli({"info", "--json", image});
    EXPECT_NE(json.out.find(R"("titles":["Game"])"), std::string::npos) << json.out;
}

TEST_F(InfoCommandTest, LsListsEveryEntryInWalkOrder) {
    const std::string image = Image("good.iso", Sample());
    const Output json = Cli({"ls", "--json", image});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(json.out,
              "[\n"
              R"({"path":"default.xbe","size":1024,"attributes":32,"folder":false},)"
              "\n"
              R"({"path":"Sub","size":2048,"attributes":16,"folder":true},)"
              "\n"
              R"({"path":"Sub/a \"b\".txt","size":3,"attributes":32,"folder":false})"
              "\n"
              "]\n");
    const Output text = Cli({"ls", image});
    EXPECT_EQ(text.out,
              "file         1024 default.xbe\nfolder       2048 Sub\nfile            3 Sub/a "
              "\"b\".txt\n");
}

}  // namespace

namespace {

// What the command line's JSON makes of outside text: escaped as JSON needs, and valid
// whatever bytes a file name holds.
TEST(JsonText, EscapesAndKeepsTheOutputValid) {
    using pelta::cli::Json;
    using pelta::cli::JsonText;
    EXPECT_EQ(JsonText(Json("a\"b\\c\n\x01")), R"("a\"b\\c\n\u0001")");
    EXPECT_EQ(JsonText(Json("caf\xc3\xa9 \xe4\xb8\xad")), "\"caf\xc3\xa9 \xe4\xb8\xad\"");
    // Stray, truncated and overlong sequences become U+FFFD.
    EXPECT_EQ(JsonText(Json("\xe9x\xc3")), "\"\xEF\xBF\xBDx\xEF\xBF\xBD\"");
    EXPECT_EQ(JsonText(Json("\xc0\xaf")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
