// An image's upload as the operation judges it: what the console confirmed against what the scan
// counted, a stop request, a failure and a refusal, on console steps that only count.
#include "operations/UploadImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "image/MemorySource.h"
#include "operations/ScanImage.h"
#include "pack/ImageWriter.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::operations {
namespace {

using pack::TreeNode;

// Confirms every store whole; the wrap-up is taken unless told otherwise.
class CountingConsole : public transfer::ConsoleSteps {
public:
    bool Connected() const override { return connected; }
    // The counters start over here, so a second run on the same console counts from zero only if
    // it opens. The hook runs after connected is set: when it throws, the stub stays connected
    // until Close is called, which lets a test see whether the operation closes after a failed
    // opening.
    void Open(const transfer::ConsoleSettings&, std::function<bool()>) override {
        progress.Reset();
        connected = true;
        if (onOpen) onOpen();
    }
    // The trailing slash tells a folder from a file of the same name, which the update-folder test
    // needs: it expects both "$SystemUpdate/" and "$SystemUpdate".
    void EnterFolder(std::string_view name) override { sent.push_back(std::string(name) + "/"); }
    void SendFile(const std::filesystem::path& copy, std::string_view name) override {
        sent.emplace_back(name);
        progress.StoreEnded();
        progress.Confirmed(static_cast<int64_t>(std::filesystem::file_size(copy)));
    }
    void SendBytes(std::unique_ptr<transfer::ByteSource> source, std::string_view name) override {
        sent.emplace_back(name);
        // The hook runs after the name is recorded but before anything is counted. If it throws,
        // the file appears in sent yet adds neither a file nor bytes to the progress; if it only
        // asks for a stop and returns, this file is still confirmed whole.
        if (onSend) onSend(name);
        progress.StoreEnded();
        progress.Confirmed(source->Size());
    }
    void LeaveFolder() override {}
    void WrapUp(int64_t) override {
        // Returning early leaves every byte confirmed but the upload not marked as wrapped up, and
        // the stub still connected, so the operation has to judge it incomplete and close it.
        if (!wrapUp) return;
        connected = false;
        progress.MarkWrappedUp();
    }
    void Close() override { connected = false; }
    const transfer::UploadProgress& Progress() const override { return progress; }

    bool connected = false;
    bool wrapUp = true;
    std::function<void()> onOpen;
    std::function<void(std::string_view)> onSend;
    transfer::UploadProgress progress;
    // Folders entered (with a slash) and files sent, in order.
    std::vector<std::string> sent;
};

struct UploadFixture {
    UploadFixture() {
        // The image holds 3000 + 500 = 3500 bytes in two files, and a.bin goes first. The expected
        // counts rest on that order: one file sent means 3000 bytes.
        const TreeNode tree = TreeNode::Dir(
            "", {TreeNode::File("a.bin", testing::Pattern(3000, 1)),
                 TreeNode::Dir("d", {TreeNode::File("b.bin", testing::Pattern(500, 2))})});
        session.ImageFile = std::make_unique<image::MemorySource>(pack::BuildImage(tree));
        // The scan has to run before an upload, since the verdict compares the confirmed bytes
        // with the total it leaves in the session.
        ScanImage(session, observer);
        request.Source = UploadSource::Streamed;
        request.Run.Console = {"127.0.0.1", "xbox", "xbox", "/E/Games", "G"};
    }
    UploadResult Run() { return UploadImage(session, observer, request, console); }

    Session session;
    RunObserver observer;
    UploadRequest request;
    CountingConsole console;
};

TEST(UploadImage, TheVerdictWeighsWhatTheConsoleConfirmed) {
    struct Case {
        const char* name;
        std::function<void(UploadFixture&)> arrange;
        UploadStatus status;
        // An empty reason means that the exact text is not compared; for a failed status the test
        // still demands that some text is there.
        std::string reason;
        int64_t filesSent;
        bool folderExists = false;
    };
    const std::vector<Case> cases = {
        {"every byte confirmed", [](UploadFixture&) {}, UploadStatus::Uploaded, "", 2},
        {"the image held more when it was checked",
         [](UploadFixture& f) { f.session.TotalSize += 10; }, UploadStatus::Failed,
         "the console confirmed 3500 bytes of files where the image held 3510 when it was "
         "checked; it changed during the call",
         2},
        {"the wrap-up not taken", [](UploadFixture& f) { f.console.wrapUp = false; },
         UploadStatus::Failed, "incomplete: 3500 of 3500 bytes confirmed by the console", 2},
        {"an abort request",
         [](UploadFixture& f) {
             // The request arrives while a.bin is being sent. The hook returns, so that file is
             // still confirmed, and the upload ends before b.bin with one file and 3000 bytes.
             f.console.onSend = [&f](std::string_view) { RequestAbort(f.session); };
         },
         UploadStatus::Interrupted, "", 1},
        {"a failure on the way",
         [](UploadFixture& f) {
             // Only the second file fails, so the 3000 bytes of a.bin stay counted in the result
             // of the failed upload.
             f.console.onSend = [](std::string_view name) {
                 if (name == "b.bin") throw Error("the console went away");
             };
         },
         UploadStatus::Failed, "the console went away", 1},
        {"a failure after a stop request",
         [](UploadFixture& f) {
             // A stop request and an error together count as an interruption, not as a failure,
             // while the error's text is kept as the reason. The throw comes before the first file
             // is counted, hence zero files.
             f.console.onSend = [&f](std::string_view) {
                 RequestClose(f.session);
                 throw Error("Interrupted.");
             };
         },
         UploadStatus::Interrupted, "Interrupted.", 0},
        {"a game folder left on the console",
         [](UploadFixture& f) { f.console.onOpen = [] { throw transfer::GameFolderExists("G"); }; },
         UploadStatus::Failed, "The game folder \"G\" exists on the console already.", 0, true},
        {"a title the XBE cannot hold",
         [](UploadFixture& f) { f.request.Run.Title = std::string(41, 't'); }, UploadStatus::Failed,
         "", 0},
        {"a name the console cannot hold",
         [](UploadFixture& f) { f.request.Run.Console.GameFolder = std::string(230, 'g'); },
         UploadStatus::Failed, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture, because the arrangements change the session, the request
        // and the console's hooks.
        UploadFixture f;
        c.arrange(f);
        const UploadResult result = f.Run();
        EXPECT_EQ(result.Status, c.status) << result.Reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(result.Reason, c.reason);
        }
        // A failure always says why; a whole upload has nothing to explain.
        if (c.status == UploadStatus::Failed) {
            EXPECT_FALSE(result.Reason.empty());
        }
        if (c.status == UploadStatus::Uploaded) {
            EXPECT_EQ(result.Reason, "");
        }
        EXPECT_EQ(result.FilesSent, c.filesSent);
        // Two files make 3500 bytes. Otherwise only a.bin can have gone, so the count times 3000
        // gives 3000 for one file and 0 for none.
        EXPECT_EQ(result.BytesSent + result.BytesSkipped,
                  c.filesSent == 2 ? 3500 : c.filesSent * 3000);
        EXPECT_EQ(result.GameFolderExists, c.folderExists);
        // Whatever the ending, the console is left disconnected and the session is free for
        // another run.
        EXPECT_FALSE(f.console.connected);
        EXPECT_FALSE(f.session.ExtractRunning());
    }
}

// A refusal comes before anything connects: nothing of an earlier upload over the same console
// is counted as this one's.
TEST(UploadImage, ARefusalConnectsNothingAndCountsNothing) {
    UploadFixture f;
    // This run leaves two files and 3500 bytes in the stub's counters, which only Open resets. The
    // refused run never opens, so its zeros show that it does not take over those old counts.
    ASSERT_EQ(f.Run().Status, UploadStatus::Uploaded);
    f.request.Run.Console.Partition = std::string(240, 'p');
    bool opened = false;
    f.console.onOpen = [&] { opened = true; };
    const UploadResult refused = f.Run();
    EXPECT_FALSE(opened);
    EXPECT_EQ(refused.Status, UploadStatus::Failed);
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the list that follows free.
    EXPECT_EQ(
        refused.Reason.rfind("The console's file system cannot hold this image (3 problems)", 0),
        0u)
        << refused.Reason;
    EXPECT_TRUE(refused.Failure);
    EXPECT_EQ(refused.FilesSent, 0);
    EXPECT_EQ(refused.BytesSent, 0);
}

// The session's image is single: an upload started from inside a running one is refused.
TEST(UploadImage, RefusedWhileAnotherRunIsUnderWay) {
    UploadFixture f;
    std::vector<UploadResult> nested;
    // The hook starts a second upload from inside each of the outer run's two files, hence two
    // nested results. A nested run that was let through would send files itself and enter this
    // hook again.
    f.console.onSend = [&](std::string_view) { nested.push_back(f.Run()); };
    EXPECT_EQ(f.Run().Status, UploadStatus::Uploaded);
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0].Walk, ExtractOutcome::Refused);
    EXPECT_EQ(nested[0].Status, UploadStatus::Failed);
    // Being turned away by a running upload sets no Failure, unlike the refusal over names in the
    // test above.
    EXPECT_FALSE(nested[0].Failure);
}

// --skip-update leaves the root's update folder out of either source, the verdict weighing what
// was sent; a file of that name, or such a folder deeper down, goes.
TEST(UploadImage, SkipUpdateLeavesTheUpdateFolderOutOfEitherSource) {
    // Only the folder directly under the root may be left out. A file called $SystemUpdate in
    // Media and a folder of that name in Deep are there to catch a match made by name alone.
    const TreeNode tree = TreeNode::Dir(
        "", {TreeNode::File("default.xbe", testing::Pattern(1000, 1)),
             TreeNode::Dir("$SYSTEMUPDATE", {TreeNode::File("xboxupd.xbe", std::string(5000, 'u')),
                                             TreeNode::Dir("Sub", {TreeNode::File("a", "aa")})}),
             TreeNode::Dir("Media", {TreeNode::File("$SystemUpdate", "kept")}),
             TreeNode::Dir("Deep", {TreeNode::Dir("$SystemUpdate", {TreeNode::File("b", "b")})})});
    // The stub records the same names through SendFile and SendBytes, so one expected list serves
    // both sources.
    for (const UploadSource source : {UploadSource::Streamed, UploadSource::Staged}) {
        SCOPED_TRACE(source == UploadSource::Streamed ? "streamed" : "staged");
        testing::TempDir dir;
        UploadFixture f;
        f.session.ImageFile = std::make_unique<image::MemorySource>(pack::BuildImage(tree));
        ScanImage(f.session, f.observer);
        f.request.Source = source;
        f.request.Run.Destination = dir / "out";
        f.request.SkipUpdate = true;
        const UploadResult skipping = f.Run();
        EXPECT_EQ(skipping.Status, UploadStatus::Uploaded) << skipping.Reason;
        EXPECT_EQ(f.console.sent,
                  (std::vector<std::string>{"Deep/", "$SystemUpdate/", "b", "default.xbe", "Media/",
                                            "$SystemUpdate"}));
        // What remains is default.xbe with 1000 bytes, "kept" with 4 and "b" with 1.
        EXPECT_EQ(skipping.BytesSent, 1000 + 4 + 1);
        ASSERT_TRUE(skipping.Skipped);
        EXPECT_EQ(skipping.Skipped->Name, "$SYSTEMUPDATE");
        EXPECT_EQ(skipping.Skipped->Files, 2);
        // The skipped folder counts itself as well as Sub. Its bytes are 5000 for xboxupd.xbe and
        // 2 for "aa".
        EXPECT_EQ(skipping.Skipped->Folders, 2);
        EXPECT_EQ(skipping.Skipped->Bytes, 5002);

        // Open resets the counters but not this list, so the names of the first run have to be
        // cleared by hand.
        f.console.sent.clear();
        // The image comes from the same tree, so the totals of the earlier scan still fit it.
        f.session.ImageFile = std::make_unique<image::MemorySource>(pack::BuildImage(tree));
        f.request.SkipUpdate = false;
        const UploadResult keeping = f.Run();
        EXPECT_EQ(keeping.Status, UploadStatus::Uploaded) << keeping.Reason;
        EXPECT_EQ(keeping.BytesSent, 1000 + 5002 + 4 + 1);
        EXPECT_FALSE(keeping.Skipped);
        // The six entries from before, plus the update folder, xboxupd.xbe, Sub and the file in
        // it.
        EXPECT_EQ(f.console.sent.size(), 10u);
    }
}

}  // namespace
}  // namespace pelta::operations
