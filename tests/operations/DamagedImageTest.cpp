// Damaged images through the core, as the window drives it: Load (with its scan), then Extract.
// Each case must end as its table row says, with nothing written outside "temp" and no file
// there that is not a whole copy of its source.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/Error.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"
#include "support/DamagedImages.h"
#include "support/RecordingFrontend.h"
#include "support/ResourceCounters.h"
#include "support/TempDir.h"

namespace pelta::testing {
namespace {

using damaged::Outcome;
namespace fs = std::filesystem;

class DamagedImageCore : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedImageCore, EndsAsItsRowSays) {
    const damaged::Case& c = damaged::Cases()[GetParam()];
    TempDir dir;
    operations::Session session;
    session.ProgramFolder = dir / "program";
    fs::create_directories(session.ProgramFolder);
    RecordingFrontend ui;
    ui.mode = operations::Mode::Local;
    ui.titleChecked = c.TitleBox;
    ui.fields[form::Field::RenXBEEdit] = "New Title";

    const fs::path imagePath = dir / "game.iso";
    WriteBytes(imagePath, damaged::Build(c));
    const auto outside = damaged::Snapshot(dir.Path(), session.TempFolder());

    std::optional<operations::LoadResult> loaded;
    std::string scanError;
    try {
        loaded = operations::LoadImage(session, ui.view, imagePath);
    } catch (const DamagedImage& e) {
        scanError = e.what();
    }

    if (c.Expected == Outcome::NotAnImage) {
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(loaded->Volume.SizeOk);
        EXPECT_FALSE(loaded->Scan);
        EXPECT_EQ(ui.TextOf(form::Text::Status0), "Error! Not an xISO?");
    } else if (c.Expected == Outcome::ScanFails) {
        EXPECT_NE(scanError.find(c.Message), std::string::npos) << scanError;
        EXPECT_EQ(ui.TextOf(form::Text::Status0), "Scan stopped - damaged xISO!");
    } else {
        EXPECT_EQ(scanError, "");
        ASSERT_TRUE(loaded && loaded->Scan);
    }

    if (c.Expected != Outcome::NotAnImage) {
        // Extract, as the button would after the load (whatever the scan said).
        std::optional<operations::ExtractOutcome> outcome;
        std::string extractError;
        const int descriptors = OpenDescriptors();
        try {
            outcome = ui.view.Extract(session, session.TempFolder(), nullptr);
        } catch (const Error& e) {
            extractError = e.what();
        }
        const bool reportedDone =
            std::count(ui.infos.begin(), ui.infos.end(), "xISO image extracted.") > 0;
        if (c.Expected == Outcome::Extracts) {
            EXPECT_EQ(extractError, "");
            EXPECT_EQ(outcome, operations::ExtractOutcome::Completed);
            EXPECT_TRUE(reportedDone);
            std::map<std::string, std::string> files;
            damaged::FilesByName(c.Tree(), files);
            size_t local = 0;
            for (const auto& e : fs::recursive_directory_iterator(session.TempFolder()))
                local += e.is_regular_file();
            EXPECT_EQ(local, files.size());
        } else {
            // Damage met by the extraction's own walk, or by a copy before it, ends it all the
            // same.
            EXPECT_FALSE(outcome.has_value());
            EXPECT_FALSE(reportedDone);
            EXPECT_NE(extractError, "");
            if (c.Expected == Outcome::ExtractFails) {
                EXPECT_NE(extractError.find(c.Message), std::string::npos) << extractError;
            }
        }
        EXPECT_FALSE(session.ExtractRunning());
        // The image may have been closed by a completed run; nothing else stays open.
        EXPECT_LE(OpenDescriptors(), descriptors);
    }

    EXPECT_EQ(damaged::Snapshot(dir.Path(), session.TempFolder()), outside)
        << "something was written outside temp";
    EXPECT_EQ(damaged::IncompleteFiles(c.Tree(), session.TempFolder()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedImageCore,
                         ::testing::Range<size_t>(0, damaged::Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return damaged::RowName(info.param);
                         });

}  // namespace
}  // namespace pelta::testing
