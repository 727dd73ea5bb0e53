// A window uploads many images in one process: 100 Pelta runs against the scripted console, sound
// and failing ones, must leave the same descriptors (files and sockets) open and the heap where
// it was after a warm-up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ScriptedFtpServer.h"
#include "base/Error.h"
#include "form/FormView.h"
#include "form/Surface.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "pack/ImageWriter.h"
#include "support/PeltaFixture.h"
#include "support/ResourceCounters.h"
#include "support/TempDir.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using pack::TreeNode;

// A front end that keeps nothing, so that whatever grows belongs to the core.
class PeltaUi : public form::Surface {
public:
    operations::Mode GetMode() const override { return operations::Mode::Pelta; }
    std::string FieldText(form::Field f) const override {
        switch (f) {
            case form::Field::XboxIPEdit:
                return "127.0.0.1";
            case form::Field::PartEdit:
                return "/F";
            case form::Field::XboxDirEdit:
                return "Game";
            default:
                return "xbox";
        }
    }

    form::FormView view{*this};
};

TEST(TransferResources, HundredPeltaRunsLeaveNoDescriptorOrMemoryBehind) {
    TempDir dir;
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("a.bin", std::string(50'000, 'a')),
             TreeNode::Dir("sub", {TreeNode::File("b.bin", "bbb"), TreeNode::File("c", "")})});
    pack::WriteImageFile(tree, dir / "game.iso");

    // A fresh server for each run, on one port, so that its records of what it got go with it;
    // the session and the console client live through all the runs, as in the window.
    uint16_t port = 0;
    {
        ScriptedFtpServer probe;
        port = probe.Port();
    }
    transfer::FtpOptions options;
    options.ReplyTimeout = std::chrono::milliseconds(2000);
    options.DataTimeout = std::chrono::milliseconds(2000);
    PeltaFixture<PeltaUi> run(port, options);
    run.UseProgramFolder(dir / "program");
    ASSERT_NO_THROW(run.Load(dir / "game.iso"));
    operations::Session& session = run.session;
    transfer::ConsoleTransfer& console = run.console;
    const auto extract = [&] { return run.Extract(); };

    // Every tenth run the console hangs up in the middle of a store: the error path must let go
    // too.
    auto round = [&](int i) {
        ScriptedFtpServer::Script script;
        script.ListenPort = port;
        if (i % 10 == 9) script.Replies["STOR"] = "<close>";
        ScriptedFtpServer server(script);
        if (i % 10 == 9) {
            EXPECT_THROW(extract(), Error);
            console.Close();
        } else {
            EXPECT_EQ(extract(), operations::ExtractOutcome::Completed);
            EXPECT_EQ(server.Files().size(), 3u);
        }
    };
    for (int i = 0; i < 10; ++i) round(i);
    session.ImageFile.reset();
    const int descriptors = OpenDescriptors();
    const int64_t heap = HeapInUse();

    for (int i = 0; i < 100 && !::testing::Test::HasFailure(); ++i) round(i);
    session.ImageFile.reset();

    const int64_t grown = HeapInUse() - heap;
    ::testing::Test::RecordProperty("descriptors", descriptors);
    ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(grown));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // A leak of a few hundred bytes a run would exceed these 32 KiB.
    EXPECT_LT(grown, 32 * 1024) << "heap grew from " << heap << " to " << HeapInUse();
}

}  // namespace
}  // namespace pelta::testing
