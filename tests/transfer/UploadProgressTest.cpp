/*
 * Checks the figures shown during an upload: average speed, kilobyte counter, the bars for the
 * file and for the whole run, and the elapsed time. The transfer writes through the view of a
 * recording frontend, whose texts, bars, repaints and pumps the tests read back. A file goes
 * through WorkBegin, Work and WorkEnd in that order, and Work takes the bytes done so far, not an
 * increment. Time stands still unless a test sets it, so it must be moved before the call that is
 * to see it.
 */
#include "transfer/ConsoleTransfer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "form/FormView.h"
#include "support/RecordingFrontend.h"

namespace pelta::testing {
namespace {

using form::Bar;
using form::Text;

// Times are counted in days, so a second is this fraction of one.
constexpr double kSecond = 1.0 / 86400.0;
// The quarter day is 06:00, so a clock that showed the time of day instead of the time elapsed
// would not start at 00:00:00.
constexpr double kBase = 45000.25;  // a morning in 2023

// The clock reads the fixture's own field through its address, so a fixture must stay where it was
// built. The transfer is declared after the frontend because it is constructed from its view.
struct ProgressFixture {
    ProgressFixture() {
        ui.clock = [this] { return now; };
        // Lies above the largest sum in these tests, 3145728, so the bar's range does not limit a
        // result.
        ui.view.SetBarMaximum(Bar::ProgressBar3, 10'000'000);
    }
    void FileOf(int64_t size) { this->size = size; }
    void WorkBegin() { console.WorkBegin(size); }

    double now = kBase;
    int64_t size = 0;
    RecordingFrontend ui;
    // The upload's progress is the console transfer's: it is what reports it.
    transfer::ConsoleTransfer console{ui.view, 21};
};

TEST(UploadProgress, FiguresOfOneFile) {
    struct Case {
        const char* name;
        int64_t size;
        double seconds;  // from work-begin to the work event
        int64_t count;
        std::string speed;
        std::string counter;
        int32_t bar2;
        int32_t bar3;  // after work-end, from 0
    };
    // Kilobytes are cut but speed is rounded: 1000 bytes in 1 s show "0Kb" and yet 1 KBps. A speed
    // that rounds to 0 is left blank, as with 5000 bytes in 20 s, about 0.24. In "half way" the
    // last bar still gains all 1024, since WorkEnd adds the file's size and not the count
    // reported.
    const std::array cases = {
        Case{"5000 bytes after 2.5 s", 5000, 2.5, 5000, "Average speed: 2 KBps", "4Kb out of 4Kb",
             4, 4},
        Case{"first event at once", 5000, 0.0, 5000, "Average speed:  KBps", "4Kb out of 4Kb", 4,
             4},
        Case{"under 1 KiB", 1000, 1.0, 1000, "Average speed: 1 KBps", "0Kb out of 0Kb", 0, 0},
        Case{"below half a KiB per second", 5000, 20.0, 5000, "Average speed:  KBps",
             "4Kb out of 4Kb", 4, 4},
        Case{"half way", 1 << 20, 1.0, 1 << 19, "Average speed: 512 KBps", "512Kb out of 1024Kb",
             512, 1024},
        Case{"3 GiB file", 3LL << 30, 1024.0, 3LL << 30, "Average speed: 3072 KBps",
             "3145728Kb out of 3145728Kb", 3145728, 3145728},
        // Whole seconds live in 16 bits: 65537 s count as 1 s.
        Case{"16-bit seconds wrap", 1 << 20, 65537.0, 1 << 20, "Average speed: 1024 KBps",
             "1024Kb out of 1024Kb", 1024, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressFixture f;
        f.FileOf(c.size);
        f.WorkBegin();
        EXPECT_EQ(f.console.Store().Start(), kBase);
        EXPECT_EQ(f.ui.bars[Bar::ProgressBar2].position, 0);
        EXPECT_EQ(f.ui.bars[Bar::ProgressBar2].maximum, static_cast<int32_t>(c.size / 1024));
        f.now = kBase + c.seconds * kSecond;
        f.console.Work(c.count);
        EXPECT_EQ(f.ui.TextOf(Text::Label16), c.speed);
        EXPECT_EQ(f.ui.TextOf(Text::Status1), c.counter);
        EXPECT_EQ(f.ui.bars[Bar::ProgressBar2].position, c.bar2);
        EXPECT_GE(f.ui.repaints[Text::Status1], 1);
        f.console.WorkEnd();
        EXPECT_EQ(f.ui.bars[Bar::ProgressBar3].position, c.bar3);
        EXPECT_EQ(f.ui.bars[Bar::ProgressBar2].position, 0);
        EXPECT_EQ(f.console.Store().Speed(), 0.0);
        EXPECT_EQ(f.ui.TextOf(Text::Label16), c.speed);  // kept between files
        EXPECT_EQ(f.ui.pumps, 3);
        EXPECT_EQ(f.ui.repaints[Text::Label18], 3);
    }
}

TEST(UploadProgress, SpeedKeptWhileNoTimeHasPassed) {
    ProgressFixture f;
    f.FileOf(10'000);
    f.WorkBegin();
    f.now = kBase + 2 * kSecond;
    f.console.Work(4096);
    EXPECT_DOUBLE_EQ(f.console.Store().Speed(), 2.0);
    // Back at the start time there are no seconds to divide by, so the 2.0 from 4 KB in 2 s stays,
    // while the counter moves on to 8.
    f.now = kBase;
    f.console.Work(8192);
    EXPECT_DOUBLE_EQ(f.console.Store().Speed(), 2.0);
    EXPECT_EQ(f.ui.TextOf(Text::Status1), "8Kb out of 9Kb");
}

TEST(UploadProgress, ProgressBar3SumsWholeKilobytesPerFile) {
    ProgressFixture f;
    for (int64_t size : {5000, 1023, 2048, 3000}) {
        f.FileOf(size);
        f.WorkBegin();
        f.console.Work(size);
        f.console.WorkEnd();
    }
    // Each file is cut to whole kilobytes before adding, which gives 8; the 11071 bytes taken
    // together would give 10.
    EXPECT_EQ(f.ui.bars[Bar::ProgressBar3].position, 4 + 0 + 2 + 2);
}

TEST(UploadProgress, WorkAfterAbortTouchesNothing) {
    ProgressFixture f;
    f.FileOf(5000);
    f.WorkBegin();
    // Set only after WorkBegin, so the file has started normally and the stop meets it midway.
    f.console.SetStopping([] { return true; });
    // Emptied so that any text written by Work from here on would show.
    f.ui.texts.clear();
    const int pumps = f.ui.pumps;
    f.now = kBase + kSecond;
    f.console.Work(4096);
    EXPECT_TRUE(f.ui.texts.empty());
    EXPECT_EQ(f.ui.pumps, pumps);
    EXPECT_EQ(f.ui.bars[Bar::ProgressBar2].position, 0);
    // Its work-end still counts the file.
    f.console.WorkEnd();
    EXPECT_EQ(f.ui.bars[Bar::ProgressBar3].position, 4);
}

TEST(UploadProgress, ClockShowsTheTimeOfDaySinceExtract) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Whole days are dropped: 25 hours show as one. 3723 s are 1 h, 2 min and 3 s.
    const std::array cases = {
        Case{0, "Elapsed: 00:00:00"},
        Case{59.4, "Elapsed: 00:00:59"},
        Case{3723, "Elapsed: 01:02:03"},
        Case{25 * 3600, "Elapsed: 01:00:00"},
        // Under a millisecond short of a day rounds to the day itself, which wraps too.
        Case{24 * 3600 - 0.0004, "Elapsed: 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProgressFixture f;
        f.ui.view.RunStarted({});  // at kBase
        f.now = kBase + c.seconds * kSecond;
        f.ui.view.TimerTick();
        EXPECT_EQ(f.ui.TextOf(Text::Label18), c.text);
        EXPECT_EQ(f.ui.repaints[Text::Label18], 1);
        EXPECT_EQ(f.ui.pumps, 2);
    }
}

}  // namespace
}  // namespace pelta::testing
