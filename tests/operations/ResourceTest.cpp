// A window loads and extracts many images in one process: nothing of one run may stay behind.
// 100 loads, scans and local extractions, good and damaged, must leave the same descriptors
// open and the heap where it was after a warm-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Error.h"
#include "form/FormView.h"
#include "form/Surface.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"
#include "support/DamagedImages.h"
#include "support/ResourceCounters.h"
#include "support/TempDir.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;

// A front end that keeps nothing, so that whatever grows belongs to the core.
class LocalUi : public form::Surface {
public:
    operations::Mode GetMode() const override { return operations::Mode::Local; }
    bool TitleChecked() const override { return true; }
    std::string FieldText(form::Field) const override { return "Renamed"; }
};

class ResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.ProgramFolder = dir / "program";
        fs::create_directories(session.ProgramFolder);
        WriteBytes(dir / "good.iso", pack::BuildImage(damaged::GameTree()));
        // One image whose data is cut short (the extraction fails in a copy) and one whose
        // tables loop (the scan fails): error paths must release what they hold too.
        for (const damaged::Case& c : damaged::Cases()) {
            const std::string name = c.Name;
            if (name == "cut short inside a file's data")
                WriteBytes(dir / "cut.iso", damaged::Build(c));
            if (name == "cycle of offsets") WriteBytes(dir / "loop.iso", damaged::Build(c));
        }
    }

    // One round as a user would do it: load and extract a good image, then try the damaged ones.
    void Round() {
        ASSERT_TRUE(operations::LoadImage(session, view, dir / "good.iso"));
        ASSERT_EQ(Extract(), operations::ExtractOutcome::Completed);
        ASSERT_TRUE(operations::LoadImage(session, view, dir / "cut.iso"));
        EXPECT_THROW(Extract(), DamagedImage);
        EXPECT_THROW(operations::LoadImage(session, view, dir / "loop.iso"), DamagedImage);
    }

    operations::ExtractOutcome Extract() {
        return view.Extract(session, session.TempFolder(), nullptr);
    }

    TempDir dir;
    operations::Session session;
    LocalUi ui;
    form::FormView view{ui};
};

TEST_F(ResourceTest, HundredLoadsScansAndExtractionsLeaveNoDescriptorOrMemoryBehind) {
    for (int i = 0; i < 5; ++i) Round();  // first-use allocations (locale, caches) happen here
    session.ImageFile.reset();
    const int descriptors = OpenDescriptors();
    const int64_t heap = HeapInUse();

    for (int i = 0; i < 100 && !HasFatalFailure(); ++i) Round();
    session.ImageFile.reset();

    RecordProperty("descriptors", descriptors);
    RecordProperty("heap_growth_bytes", std::to_string(HeapInUse() - heap));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // A leak of even a few hundred bytes a round would show as 30 KiB and more here.
    EXPECT_LT(HeapInUse() - heap, 32 * 1024) << "heap grew from " << heap << " to " << HeapInUse();
}

}  // namespace
}  // namespace pelta::testing
