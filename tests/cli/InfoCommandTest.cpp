// Runs the real xisopelta-cli `info` and `ls` on images made by the image writer.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/Json.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

using pelta::image::TreeNode;
using pelta::testing::ReadAll;
using pelta::testing::ShellQuoted;
using pelta::testing::TempDir;

using Output = pelta::testing::CliResult;

class InfoCommandTest : public ::testing::Test {
protected:
    Output Cli(const std::vector<std::string>& args) {
        std::string command = "timeout 30 " + ShellQuoted(XP_CLI_PATH);
        for (const std::string& a : args) command += " " + ShellQuoted(a);
        command += " >" + ShellQuoted((m_dir / "out").string()) + " 2>" +
                   ShellQuoted((m_dir / "err").string());
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(m_dir / "out"),
                ReadAll(m_dir / "err")};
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
        return pelta::image::BuildImage(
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
                  "\",\"size\":75776,\"size_ok\":true,\"header_ok\":true,\"tail_ok\":true,"
                  "\"files\":2,\"folders\":1,\"total_size\":1027,\"titles\":[\"G\u00e9\"]}\n");
    EXPECT_EQ(json.err, "");

    const Output text = Cli({"info", image});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("Files:       2\nFolders:     1\nTotal size:  1027 bytes (1 "
                            "Kb)\nTitle:       G\u00e9\n"),
              std::string::npos)
        << text.out;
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
         R"("size":67528,"size_ok":false,"header_ok":false,"tail_ok":false})",
         "not an xISO image: 67528 bytes or less"},
        {"lower.iso", lower, R"("size":70000,"size_ok":true,"header_ok":false,"tail_ok":false})",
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
    EXPECT_EQ(missing.err, "xisopelta-cli: cannot open file " + (m_dir / "none.iso").string() +
                               ": No such file or directory\n");
    EXPECT_EQ(Cli({"info"}).code, 2);
}

TEST_F(InfoCommandTest, DamagedImageShowsWhatItCouldThenFails) {
    auto bytes = Sample();
    pelta::testing::PutLe32(bytes, pelta::testing::FindEntry(bytes, "Sub") + 4, 0x00FFFFFF);
    const std::string image = Image("damaged.iso", bytes);
    const Output out = Cli({"info", "--json", image});
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.out.find("\"files\":1,\"folders\":1,\"total_size\":1024,\"titles\":[\"G\u00e9\"],"
                           "\"error\":\"damaged image: "),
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

TEST(JsonString, EscapesAndKeepsTheOutputValid) {
    EXPECT_EQ(pelta::cli::JsonString("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\u0001\u007f")");
    EXPECT_EQ(pelta::cli::JsonString("caf\xc3\xa9 \xe4\xb8\xad"), "\"caf\xc3\xa9 \xe4\xb8\xad\"");
    // Stray, truncated and overlong sequences become U+FFFD.
    EXPECT_EQ(pelta::cli::JsonString("\xe9x\xc3"), "\"\xEF\xBF\xBDx\xEF\xBF\xBD\"");
    EXPECT_EQ(pelta::cli::JsonString("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
