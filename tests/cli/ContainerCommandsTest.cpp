// Every command on one game stored as an xISO, a CCI, a CSO and a CSO split into parts (the
// compressed ones made by the tests' own writer): each says what the image is stored as, and
// otherwise answers exactly as for the xISO.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "cli/Json.h"
#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/ContainerBytes.h"
#include "support/ImageBytes.h"
#include "support/PyFtpServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::cli::Json;
using pelta::pack::TreeNode;
using pelta::testing::Pattern;
using pelta::testing::TempDir;

using Result = pelta::testing::CliResult;

// Every file below root, by its path from there, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    // A sorted map makes two trees comparable whatever order the directory iterator visits them
    // in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(e.path(), root).string();
        // Folders get a marker in place of bytes, so a missing or an extra folder shows up as a
        // difference too.
        files[path] = e.is_regular_file() ? pelta::testing::ReadAll(e.path()) : "(folder)";
    }
    return files;
}

// One way of storing the game, with what info must report for it. The name labels the trace and
// also goes into the destination folders' names.
struct Stored {
    const char* name;
    const char* format;
    int version;
    std::vector<fs::path> files;  // the slices, the first one named on the command line
};

// Stores one game in four forms in a fresh temporary folder for each test. The xISO's answers
// serve as the reference, so no expected listing or digest is written down here.
class ContainerCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree has a nested folder for lookups by path and a file of zero length, which has no
        // data to decompress but must still appear in every result.
        const TreeNode tree = TreeNode::Dir(
            "",
            {TreeNode::File("default.xbe", pelta::testing::Xbe("Packed")),
             TreeNode::File("noise.bin", Pattern(150'000, 2)),
             TreeNode::File("text.txt", Pattern(400'000, 3, pelta::testing::Alphabet::LowerCase)),
             TreeNode::Dir("media", {TreeNode::File("intro.bik", Pattern(70'000, 4)),
                                     TreeNode::File("empty", "")})});
        // The plain bytes are kept after they are written, since their count is the image size
        // that the stored ratio is worked out against.
        m_plain = pelta::pack::BuildImage(tree);
        pelta::testing::WriteBytes(Iso(), m_plain);
        const auto size = static_cast<int64_t>(m_plain.size());

        pelta::testing::MemorySlices cci;
        pelta::testing::WriteCci(size, pelta::testing::FromBytes(m_plain), cci.Sink());
        // The writer hands its output to a sink that collects slices in memory. Only the first is
        // stored, and at() throws if the writer produced none.
        pelta::testing::WriteBytes(m_dir / "game.cci", cci.Slices.at(0));

        pelta::testing::MemorySlices cso;
        pelta::testing::WriteCso(size, pelta::testing::FromBytes(m_plain), cso.Sink());
        pelta::testing::WriteBytes(m_dir / "game.cso", cso.Slices.at(0));

        // The same stream cut into parts of 64 KiB, the index in the first.
        const std::vector<std::byte>& stream = cso.Slices.at(0);
        // Parts are numbered from 1 and the last one may be shorter: a stream of 150,000 bytes
        // would give split.1.cso and split.2.cso with 65,536 bytes each and split.3.cso with
        // 18,928.
        for (size_t at = 0, n = 1; at < stream.size(); at += kPart, ++n) {
            const auto end = std::min(stream.size(), at + kPart);
            const fs::path part = m_dir / fmt::format("split.{}.cso", n);
            pelta::testing::WriteBytes(
                part, std::vector<std::byte>(stream.begin() + static_cast<ptrdiff_t>(at),
                                             stream.begin() + static_cast<ptrdiff_t>(end)));
            // Kept in stream order, because the first part is the one named on the command line
            // and info must list them all in this order.
            m_parts.push_back(part);
        }
    }

    fs::path Iso() const { return m_dir / "game.iso"; }

    // Call this only after SetUp, which fills m_parts; before that the split case would have no
    // files and front() on it would be undefined.
    std::vector<Stored> Cases() const {
        return {{"cci", "cci", 1, {m_dir / "game.cci"}},
                {"cso", "cso", 2, {m_dir / "game.cso"}},
                {"cso in parts", "cso", 2, m_parts}};
    }

    Result Cli(const std::vector<std::string>& args) {
        return pelta::testing::RunCli({.Args = args}, m_dir.Path());
    }

    Json JsonOf(const std::vector<std::string>& args) {
        const Result r = Cli(args);
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // and the test goes on to the parse.
        EXPECT_EQ(r.code, 0) << r.err;
        // With exceptions turned off, output that is not JSON gives a discarded value instead of a
        // throw, and the caller's comparisons then fail.
        return Json::parse(r.out, nullptr, false);
    }

    static constexpr size_t kPart = 64 << 10;
    TempDir m_dir;
    std::vector<std::byte> m_plain;
    std::vector<fs::path> m_parts;
};

TEST_F(ContainerCommandsTest, InfoSaysWhatTheImageIsStoredAsAndTheRestAsForTheXiso) {
    Json iso = JsonOf({"info", "--json", Iso().string()});
    EXPECT_TRUE(iso["container"].is_null());
    for (const Stored& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The stored size is the sum over all files of the set, not just of the one named on the
        // command line.
        int64_t stored = 0;
        Json slices = Json::array();
        for (const fs::path& f : c.files) {
            stored += static_cast<int64_t>(fs::file_size(f));
            slices.push_back(f.string());
        }
        // Rounded to four decimals, because the JSON is compared for equality: 123,456 stored
        // bytes of 400,000 are 0.30864, which becomes 3086.4, then 3086, then 0.3086.
        const double ratio =
            std::round(static_cast<double>(stored) / static_cast<double>(m_plain.size()) * 1e4) /
            1e4;
        Json json = JsonOf({"info", "--json", c.files.front().string()});
        // The whole object is compared, so an extra or a missing key fails as much as a wrong
        // value.
        EXPECT_EQ(json["container"], (Json{{"format", c.format},
                                           {"version", c.version},
                                           {"slices", slices},
                                           {"stored_bytes", stored},
                                           {"ratio", ratio}}));
        // Guards the test data: the compressed forms must really be smaller than the image, or the
        // cases would say little about decompression.
        EXPECT_LT(ratio, 0.9);
        // Everything else, the size included, is the decompressed image's.
        for (Json* j : {&json, &iso}) {
            // The path and the container differ by design and are taken out of both sides. From
            // the second case on, iso has lost them already and erasing again does nothing.
            j->erase("file");
            j->erase("container");
        }
        EXPECT_EQ(json, iso);

        const Result text = Cli({"info", c.files.front().string()});
        EXPECT_EQ(text.code, 0) << text.err;
        // Only version 2 is spelled out, so a CCI reads "cci, 1 file" and a CSO "cso version 2, 1
        // file". The percentage has one decimal here, unlike the JSON ratio.
        std::string lines = fmt::format(
            "Container:   {}{}, {} file{}, {} bytes stored ({:.1f} % of the image)\n", c.format,
            c.version == 2 ? " version 2" : "", c.files.size(), c.files.size() == 1 ? "" : "s",
            stored, 100.0 * static_cast<double>(stored) / static_cast<double>(m_plain.size()));
        // The files are listed one per line only for a set; a single file gets no such lines.
        if (c.files.size() > 1)
            for (const fs::path& f : c.files) lines += "Stored in:   " + f.string() + "\n";
        // The line feed in front and "Layout:" behind pin the block: it must start a line and
        // nothing may stand between it and the layout.
        EXPECT_NE(text.out.find("\n" + lines + "Layout:"), std::string::npos) << text.out;
    }
}

TEST_F(ContainerCommandsTest, LsAndHashAnswerAsForTheXiso) {
    const Result ls = Cli({"ls", "--json", Iso().string()});
    ASSERT_EQ(ls.code, 0) << ls.err;
    Json hash = JsonOf({"hash", "--json", "--files", Iso().string()});
    EXPECT_TRUE(hash["container"].is_null());
    for (const Stored& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Result cls = Cli({"ls", "--json", c.files.front().string()});
        EXPECT_EQ(cls.code, 0) << cls.err;
        // Compared as raw text with nothing erased, so the listing must not depend on the image's
        // path or on how it is stored.
        EXPECT_EQ(cls.out, ls.out);
        // The folder is stored as "media", so this also checks that a path inside a compressed
        // image is found whatever its case.
        const Result below = Cli({"ls", c.files.front().string(), "MEDIA"});
        EXPECT_EQ(below.code, 0) << below.err;
        EXPECT_NE(below.out.find("intro.bik"), std::string::npos) << below.out;

        // The digests are the decompressed image's, which a disc database lists.
        Json digests = JsonOf({"hash", "--json", "--files", c.files.front().string()});
        EXPECT_EQ(digests["container"].value("format", ""), c.format);
        for (Json* j : {&digests, &hash}) {
            j->erase("file");
            j->erase("container");
        }
        EXPECT_EQ(digests, hash);
    }
}

TEST_F(ContainerCommandsTest, ExtractUnpacksTheTreeWholeOrByPath) {
    // The xISO's own extraction is what the others are measured by, so the test stops here if it
    // fails.
    ASSERT_EQ(Cli({"extract", "--quiet", "-C", (m_dir / "from-iso").string(), Iso().string()}).code,
              0);
    const std::map<std::string, std::string> want = Tree(m_dir / "from-iso");
    // Four files at the top or in media would be too few: default.xbe, noise.bin, text.txt, media,
    // media/intro.bik and media/empty make six entries, so an empty reference cannot pass.
    ASSERT_EQ(want.size(), 6u);
    for (const Stored& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Each case unpacks into its own folder, so files left by an earlier case cannot make up
        // for missing ones.
        const fs::path whole = m_dir / (std::string("whole ") + c.name);
        const Result r =
            Cli({"extract", "--quiet", "-C", whole.string(), c.files.front().string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Tree(whole), want);

        const fs::path some = m_dir / (std::string("some ") + c.name);
        const Result p = Cli({"extract", "--quiet", "-C", some.string(), c.files.front().string(),
                              "media/intro.bik", "text.txt"});
        EXPECT_EQ(p.code, 0) << p.err;
        // Asking for a file in a folder creates that folder but not its other content: media/empty
        // must be absent, as must default.xbe and noise.bin.
        EXPECT_EQ(Tree(some), (std::map<std::string, std::string>{
                                  {"media", "(folder)"},
                                  {"media/intro.bik", want.at("media/intro.bik")},
                                  {"text.txt", want.at("text.txt")}}));
    }
}

TEST_F(ContainerCommandsTest, UploadStreamsTheDecompressedFiles) {
    if (!pelta::testing::PyFtpServer::Available())
        GTEST_SKIP() << "/usr/bin/python3 cannot import pyftpdlib";
    ASSERT_EQ(Cli({"extract", "--quiet", "-C", (m_dir / "from-iso").string(), Iso().string()}).code,
              0);
    const std::map<std::string, std::string> want = Tree(m_dir / "from-iso");
    const fs::path console = m_dir / "console";
    fs::create_directories(console);
    pelta::testing::PyFtpServer server(console);
    // Port 0 means there is no server to connect to, and every upload below would fail for that
    // reason alone.
    ASSERT_NE(server.Port(), 0);
    for (const Stored& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The file count keeps the single CSO and the split one apart, since both have the format
        // "cso" and would otherwise upload into the same folder.
        const std::string game = std::string("Game ") + c.format + std::to_string(c.files.size());
        pelta::testing::CliCall call;
        call.Args = {"upload",
                     "--host",
                     "127.0.0.1",
                     "--port",
                     std::to_string(server.Port()),
                     "--user",
                     "xbox",
                     "--password-stdin",
                     "--partition",
                     "/",
                     "--dir",
                     game,
                     c.files.front().string()};
        // The password is read from standard input as one line, matching --password-stdin above.
        call.Input = "xbox\n";
        call.CleanEnvironment = true;
        call.Environment = {"XISOPELTA_PROGRAM_FOLDER=" + (m_dir / "program").string(),
                            "XDG_CONFIG_HOME=" + (m_dir / "config").string()};
        // Repeating this for each case is harmless, as an existing folder is not an error.
        fs::create_directories(m_dir / "program");
        const Result r = pelta::testing::RunCli(call, m_dir.Path());
        EXPECT_EQ(r.code, 0) << r.err;
        // The server's root is the console folder and the partition is "/", so the game lands
        // directly below it. The bytes must equal the extracted files, not the compressed ones.
        EXPECT_EQ(Tree(console / game), want);
    }
}

}  // namespace
