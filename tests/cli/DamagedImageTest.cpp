// The damaged-image table through xisopelta-cli: `info`, `ls`, `extract` and `repack`
// must end as each row says, with exit 1 and one clear line on stderr for every failure, within a
// time bound, writing nothing outside the destination and leaving no file there that is not whole.

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CliRunner.h"
#include "support/DamagedImages.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

using damaged::Outcome;
namespace fs = std::filesystem;

using Result = CliResult;

Result RunCli(const std::vector<std::string>& args, const TempDir& capture) {
    return pelta::testing::RunCli({.Args = args, .Timeout = std::chrono::seconds(30)},
                                  capture.Path());
}

// A failure is reported as one line naming the program, never as an unexpected one.
void ExpectClearFailure(const Result& r, const std::string& message) {
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("xisopelta-cli: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("unexpected"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

class DamagedImageCli : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedImageCli, InfoLsAndExtractEndAsTheRowSays) {
    const damaged::Case& c = damaged::Cases()[GetParam()];
    TempDir dir;
    TempDir capture;
    const fs::path image = dir / "game.iso";
    const fs::path dest = dir / "out";
    WriteBytes(image, damaged::Build(c));
    const auto outside = damaged::Snapshot(dir.Path(), dest);

    const Result info = RunCli({"info", image.string()}, capture);
    const Result ls = RunCli({"ls", "--json", image.string()}, capture);
    std::vector<std::string> extractArgs = {"extract", "--quiet", "-C", dest.string()};
    if (c.TitleBox) extractArgs.insert(extractArgs.end(), {"--title", "New Title"});
    extractArgs.push_back(image.string());
    const Result extract = RunCli(extractArgs, capture);
    // Beside, not inside, the folder compared before and after.
    TempDir packed;
    const Result repack = RunCli({"repack", image.string(), (packed / "r.iso").string()}, capture);

    switch (c.Expected) {
        case Outcome::NotAnImage:
            ExpectClearFailure(info, "67528 bytes or less");
            ExpectClearFailure(ls, "67528 bytes or less");
            ExpectClearFailure(extract, "too small");
            EXPECT_FALSE(fs::exists(dest));
            ExpectClearFailure(repack, "too small");
            break;
        case Outcome::ScanFails:
            ExpectClearFailure(info, c.Message);
            EXPECT_NE(info.out.find("Files:"), std::string::npos)
                << "the figures so far come first";
            ExpectClearFailure(ls, c.Message);
            EXPECT_EQ(ls.out.rfind("[", 0), 0u)
                << "the entries so far come first, as a closed list";
            EXPECT_EQ(ls.out.find("]\n"), ls.out.size() - 2) << ls.out;
            ExpectClearFailure(extract, c.Message);
            ExpectClearFailure(repack, c.Message);
            break;
        case Outcome::ExtractFails:
            EXPECT_EQ(info.code, 0) << info.err;
            EXPECT_EQ(ls.code, 0) << ls.err;
            ExpectClearFailure(extract, c.Message);
            ExpectClearFailure(repack, "the image holds only");
            break;
        case Outcome::Extracts:
            EXPECT_EQ(info.code, 0) << info.err;
            EXPECT_EQ(ls.code, 0) << ls.err;
            EXPECT_EQ(extract.code, 0) << extract.err;
            EXPECT_EQ(extract.err, "");
            EXPECT_EQ(repack.code, 0) << repack.err;
            break;
    }
    if (c.Expected != Outcome::Extracts) {
        EXPECT_TRUE(fs::is_empty(packed.Path())) << "a refused repack leaves nothing";
    }

    EXPECT_EQ(damaged::Snapshot(dir.Path(), dest), outside)
        << "something was written outside the destination";
    EXPECT_EQ(damaged::IncompleteFiles(c.Tree(), dest), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedImageCli,
                         ::testing::Range<size_t>(0, damaged::Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return damaged::RowName(info.param);
                         });

}  // namespace
}  // namespace pelta::testing
