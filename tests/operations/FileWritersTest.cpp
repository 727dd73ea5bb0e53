// A local extraction, whose files are written on workers: reports in walk order whatever order
// the workers finish in, a failed file as the error in its place, and a stop that ends the
// workers within a second leaving only whole files, at the command line's pace and the window's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ExtractTestFixture.h"
#include "base/Error.h"
#include "base/UniqueFd.h"
#include "image/ImagePath.h"
#include "image/MemorySource.h"
#include "image/Walk.h"
#include "operations/ExtractImage.h"
#include "operations/ExtractPaths.h"
#include "operations/FileWriters.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using operations::CopyPace;
using operations::ExtractOutcome;
using pack::TreeNode;

// An image in memory whose reads can be slowed (every read, or those of one file) or cut short
// (one file's), and that notes which file each finished read belonged to.
class SlowSource : public image::BlockSource {
public:
    // Finished reads go into finished, which outlives the source (a completed run closes it).
    SlowSource(std::vector<std::byte> bytes, std::shared_ptr<std::vector<int64_t>> finished)
        : m_image(std::move(bytes)), m_finished(std::move(finished)) {}

    int64_t Size() const override { return m_image.Size(); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        const bool slow = pos >= m_slowFrom && pos < m_slowTo;
        if (slow || m_everyRead.count() > 0)
            std::this_thread::sleep_for(slow ? m_slowRead : m_everyRead);
        if (pos >= m_cutFrom && pos < m_cutTo) return 0;
        const size_t n = m_image.ReadAt(pos, out);
        const std::lock_guard lock(m_mutex);
        m_finished->push_back(pos);
        return n;
    }

    // Where the file at path lies: its first byte and its size.
    std::pair<int64_t, int64_t> Extent(const std::string& path) {
        const image::DirEntry entry = image::ImagePath(path).LookUp(m_image)->back();
        return {entry.StartSector * int64_t{2048}, entry.FileSize};
    }
    void SlowDown(const std::string& path, std::chrono::milliseconds each) {
        const auto [pos, size] = Extent(path);
        m_slowFrom = pos;
        m_slowTo = pos + size;
        m_slowRead = each;
    }
    void SlowDownEveryRead(std::chrono::milliseconds each) { m_everyRead = each; }
    void CutShort(const std::string& path) {
        const auto [pos, size] = Extent(path);
        m_cutFrom = pos;
        m_cutTo = pos + size;
    }

private:
    image::MemorySource m_image;
    int64_t m_slowFrom = -1, m_slowTo = -1, m_cutFrom = -1, m_cutTo = -1;
    std::chrono::milliseconds m_slowRead{0}, m_everyRead{0};
    std::mutex m_mutex;
    std::shared_ptr<std::vector<int64_t>> m_finished;
};

// The reports that say where a run stands, as text, in the order they came.
struct ReportLog : operations::RunObserver {
    void FolderCreated(std::string_view name) override { Add("folder " + std::string(name)); }
    void FileStarted(std::string_view name, int64_t size) override {
        Add("file " + std::string(name) + " " + std::to_string(size));
        current = size;
    }
    void BytesCopied(int64_t copied, int64_t size) override {
        EXPECT_EQ(size, current);
        EXPECT_LE(copied, size);
        // A file's end may be told twice (by its last piece and by the copy's end).
        const std::string line = "copied " + std::to_string(size);
        if (copied == size && (lines.empty() || lines.back() != line)) Add(line);
    }
    void Pump() override {
        if (onPump) onPump();
    }
    bool RunAborted(bool) override {
        ++aborted;
        return true;
    }
    void Add(std::string line) { lines.push_back(std::move(line)); }

    std::vector<std::string> lines;
    int64_t current = 0;
    int aborted = 0;
    std::function<void()> onPump;
};

// Folders, files of several sizes in and between them, and empty ones.
TreeNode OrderTree() {
    std::vector<TreeNode> inA{TreeNode::File("slow.bin", Pattern(300 << 10, 1))};
    for (int i = 0; i < 12; ++i)
        inA.push_back(TreeNode::File("a" + std::to_string(10 + i), Pattern(3000 + 100 * i, 2 + i)));
    return TreeNode::Dir(
        "", {
                TreeNode::File("first.txt", "first"),
                TreeNode::Dir("A", std::move(inA)),
                TreeNode::File("empty.bin", ""),
                TreeNode::Dir("B", {TreeNode::Dir("C", {TreeNode::File("deep", Pattern(9000, 40))}),
                                    TreeNode::File("b", Pattern(70000, 41))}),
                TreeNode::File("last.bin", Pattern(2 << 20, 42)),
            });
}

class WorkerRun : public ::testing::Test {
protected:
    SlowSource& Load(const TreeNode& tree) {
        finished = std::make_shared<std::vector<int64_t>>();
        auto source = std::make_unique<SlowSource>(pack::BuildImage(tree), finished);
        SlowSource& slow = *source;
        session.ImageFile = std::move(source);
        return slow;
    }
    ExtractOutcome Run(CopyPace pace, operations::RunObserver& observer) {
        operations::RunOptions options;
        options.Destination = Out();
        options.Pace = pace;
        return operations::RunExtraction(session, observer, options);
    }
    fs::path Out() const { return dir.Path() / "out"; }
    // The reports a run makes, from a walk of the image itself: each folder made and each file
    // of some size started and finished, in walk order.
    static std::vector<std::string> WalkOrder(const TreeNode& tree) {
        struct Lines : image::WalkActions {
            void Folder(const image::WalkStep& step) override {
                lines.push_back("folder " + operations::LocalName(step.Entry()));
            }
            void File(const image::WalkStep& step) override {
                const std::string size = std::to_string(step.Entry().FileSize);
                if (step.Entry().FileSize == 0) return;
                lines.push_back("file " + operations::LocalName(step.Entry()) + " " + size);
                lines.push_back("copied " + size);
            }
            std::vector<std::string> lines;
        } walked;
        image::MemorySource image(pack::BuildImage(tree));
        EXPECT_EQ(image::Walk(image, walked), image::WalkEnd::Completed);
        return walked.lines;
    }

    TempDir dir;
    operations::Session session;
    // The reads of the last image loaded, in the order they ended.
    std::shared_ptr<std::vector<int64_t>> finished;
};

TEST_F(WorkerRun, ReportsComeInWalkOrderWhateverOrderTheWorkersFinishIn) {
    const TreeNode tree = OrderTree();
    const std::vector<std::string> inOrder = WalkOrder(tree);

    // The first file inside A is held back, so the files after it are written before it.
    SlowSource& source = Load(tree);
    source.SlowDown("A/slow.bin", std::chrono::milliseconds(60));
    const auto [slowPos, slowSize] = source.Extent("A/slow.bin");
    const int64_t later = source.Extent("A/a21").first;
    ReportLog workers;
    ASSERT_EQ(Run(CopyPace::Stream, workers), ExtractOutcome::Completed);

    EXPECT_EQ(workers.lines, inOrder);
    ExpectTreeEquals(tree, Out());
    // A file behind the slow one was read before the slow one's read ended.
    const auto slowEnd = std::find_if(finished->begin(), finished->end(), [&](int64_t pos) {
        return pos >= slowPos && pos < slowPos + slowSize;
    });
    ASSERT_NE(slowEnd, finished->end());
    EXPECT_NE(std::find(finished->begin(), slowEnd, later), slowEnd);
}

TEST_F(WorkerRun, AFileThatFailsIsTheErrorInItsPlace) {
    const TreeNode tree = OrderTree();
    // What comes before the failing file, in walk order.
    std::vector<std::string> before = WalkOrder(tree);
    before.erase(std::find(before.begin(), before.end(), "file a12 3200") + 1, before.end());
    ASSERT_FALSE(before.empty());

    SlowSource& source = Load(tree);
    source.CutShort("A/a12");
    // The file before it takes its time, so the files after it are done first.
    source.SlowDown("A/a11", std::chrono::milliseconds(60));
    ReportLog log;
    std::string error = "(no error)";
    try {
        Run(CopyPace::Stream, log);
    } catch (const Error& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("Cannot extract A/a12: the image holds only 0 of its"), std::string::npos)
        << error;
    EXPECT_EQ(log.lines, before);
    EXPECT_FALSE(fs::exists(Out() / "A" / "a12"));
    EXPECT_EQ(session.Running, nullptr);
}

// A window repaints for each report: files finished behind one held back are told over several
// turns of the loop once it is done, not all in one stretch without a pump.
TEST_F(WorkerRun, ManyFilesDoneAtOnceAreToldBetweenPumps) {
    std::vector<TreeNode> files;
    for (int i = 0; i < 200; ++i)
        files.push_back(TreeNode::File("f" + std::to_string(100 + i), Pattern(3000, i)));
    const TreeNode tree = TreeNode::Dir("", std::move(files));
    auto gate = std::make_shared<ReadGate>();
    auto source = std::make_unique<GatedSource>(pack::BuildImage(tree), gate);
    // The first file in walk order (the table's order, not the names').
    const std::string firstLine = WalkOrder(tree).front();
    const std::string firstName = firstLine.substr(5, firstLine.rfind(' ') - 5);
    const image::DirEntry first = image::ImagePath(firstName).LookUp(*source)->back();
    gate->HoldFrom(first.StartSector * int64_t{2048},
                   first.StartSector * int64_t{2048} + first.FileSize);
    session.ImageFile = std::move(source);

    struct SlowReports : ReportLog {
        void FileStarted(std::string_view name, int64_t size) override {
            ReportLog::FileStarted(name, size);
            most = std::max(most, ++sincePump);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        void Pump() override {
            sincePump = 0;
            ReportLog::Pump();
        }
        int sincePump = 0, most = 0;
    } log;
    int pumps = 0;
    // The walk pumps once for each file it queues; then the others are done while the first
    // waits.
    log.onPump = [&] {
        if (++pumps == 230) gate->Release();
    };
    ASSERT_EQ(Run(CopyPace::NeverWait, log), ExtractOutcome::Completed);
    EXPECT_FALSE(gate->TimedOut());
    EXPECT_EQ(log.lines, WalkOrder(tree));
    EXPECT_LT(log.most, 50);
}

struct StopCase {
    const char* name;
    // Each read of every file sleeps this long (pieces of 1 MiB: the copy buffer's).
    std::chrono::milliseconds eachRead;
    int files;
    size_t fileSize;
    int stopAtFile;  // the stop is asked for once this many files have started
};

TEST_F(WorkerRun, AStopEndsTheWorkersWithinASecondLeavingOnlyWholeFiles) {
    const std::array<StopCase, 2> cases{{
        {"many files being written", std::chrono::milliseconds(15), 40, 2 << 20, 5},
        {"inside a long file", std::chrono::milliseconds(40), 3, 48 << 20, 1},
    }};
    for (const auto& [pace, paceName] :
         {std::pair{CopyPace::Stream, "command line"}, std::pair{CopyPace::NeverWait, "window"}})
        for (const StopCase& c : cases) {
            SCOPED_TRACE(std::string(paceName) + ", " + c.name);
            fs::remove_all(Out());
            std::vector<TreeNode> files;
            for (int i = 0; i < c.files; ++i)
                files.push_back(
                    TreeNode::File("f" + std::to_string(100 + i), Pattern(c.fileSize, i)));
            const TreeNode tree = TreeNode::Dir("", {TreeNode::Dir("sub", std::move(files))});
            SlowSource& source = Load(tree);
            source.SlowDownEveryRead(c.eachRead);
            ReportLog log;
            int started = 0;
            Clock::time_point asked{};
            log.onPump = [&] {
                started = static_cast<int>(
                    std::count_if(log.lines.begin(), log.lines.end(),
                                  [](const std::string& l) { return l.rfind("file ", 0) == 0; }));
                if (started >= c.stopAtFile && asked == Clock::time_point{}) {
                    asked = Clock::now();
                    operations::RequestAbort(session);
                }
            };
            EXPECT_EQ(Run(pace, log), ExtractOutcome::Aborted);
            const auto took = Clock::now() - asked;
            EXPECT_LT(took, std::chrono::seconds(1));
            EXPECT_EQ(log.aborted, 1);
            // Whatever was written is whole; the files being cut are gone.
            int whole = 0;
            for (const fs::directory_entry& e : fs::directory_iterator(Out() / "sub")) {
                const int index = std::stoi(e.path().filename().string().substr(1)) - 100;
                EXPECT_TRUE(ReadAll(e.path()) == Pattern(c.fileSize, static_cast<uint32_t>(index)))
                    << e.path();
                ++whole;
            }
            EXPECT_LT(whole, c.files);
            EXPECT_EQ(session.Running, nullptr);
        }
}

// An image file read by the workers and, ahead of them, by the reader: its own descriptor, the
// spans it joins across files and folder tables, its stops at the image's end. What it reads
// must never change what is written or reported, nor keep a run that ends waiting.
struct FileImageCase {
    const char* name;
    size_t largeSize;  // a file after the others, longer than the reader's spans
    bool cutInLarge;   // the image file ends inside that file's data
    bool inMemory;     // the image left in the page cache (the reader stops at once), else dropped
    bool reversed;     // the files of folder R lie in the reverse of walk order, as other tools
                       // may lay them out
};

// Files of two sectors each, in one folder, for laying out in another order.
TreeNode TwoSectorFiles() {
    std::vector<TreeNode> files;
    for (int i = 0; i < 40; ++i)
        files.push_back(
            TreeNode::File("r" + std::to_string(10 + i), Pattern(2100 + 40 * i, 50 + i)));
    return TreeNode::Dir("R", std::move(files));
}

// Reverses the places of the files of folder R (built from TwoSectorFiles): their bytes and the
// start sectors their entries give.
void ReversePlacesInR(std::vector<std::byte>& bytes) {
    image::MemorySource source(bytes);
    std::vector<image::DirEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back(image::ImagePath("R/r" + std::to_string(10 + i)).LookUp(source)->back());
    constexpr size_t kTwoSectors = 4096;
    for (size_t i = 0, j = entries.size() - 1; i < j; ++i, --j) {
        const auto place = [&](const image::DirEntry& e) {
            return bytes.begin() + static_cast<std::ptrdiff_t>(e.StartSector * 2048);
        };
        std::swap_ranges(place(entries[i]), place(entries[i]) + kTwoSectors, place(entries[j]));
        const auto sectorField = [&](const image::DirEntry& e) {
            return bytes.begin() +
                   static_cast<std::ptrdiff_t>(e.TableSector * 2048 + e.TableOffset + 4);
        };
        std::swap_ranges(sectorField(entries[i]), sectorField(entries[i]) + 4,
                         sectorField(entries[j]));
    }
}

TEST_F(WorkerRun, TheReaderAheadChangesNothingOnAnImageFile) {
    const std::array<FileImageCase, 4> cases{{
        {"whole image", size_t{20} << 20, false, false, false},
        {"image ending inside a file", size_t{20} << 20, true, false, false},
        {"whole image in memory", size_t{20} << 20, false, true, false},
        {"files not in walk order", size_t{20} << 20, false, false, true},
    }};
    for (const FileImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TreeNode tree = OrderTree();
        tree.Children.push_back(TreeNode::File("large.bin", Pattern(c.largeSize, 77)));
        if (c.reversed) tree.Children.push_back(TwoSectorFiles());
        std::vector<std::string> inOrder = WalkOrder(tree);

        std::vector<std::byte> bytes = pack::BuildImage(tree);
        if (c.reversed) ReversePlacesInR(bytes);
        if (c.cutInLarge) {
            image::MemorySource whole(bytes);
            const image::DirEntry entry = image::ImagePath("large.bin").LookUp(whole)->back();
            const int64_t pos = entry.StartSector * int64_t{2048};
            bytes.resize(static_cast<size_t>(pos + 5000));
            // What the walk reports before the cut file, then that file's start.
            inOrder.erase(std::find(inOrder.begin(), inOrder.end(),
                                    "file large.bin " + std::to_string(c.largeSize)) +
                              1,
                          inOrder.end());
        }
        const fs::path imagePath = dir.Path() / "game.iso";
        {
            std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        if (!c.inMemory) {
            // Written back and dropped, so that the reader finds the image on the disk.
            const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fsync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        session.ImageFile.reset();
        session.ImagePath = imagePath;
        ReportLog log;
        std::string error = "(no error)";
        ExtractOutcome outcome = ExtractOutcome::Aborted;
        try {
            outcome = Run(CopyPace::Stream, log);
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(log.lines, inOrder);
        if (c.cutInLarge) {
            EXPECT_NE(error.find("Cannot extract large.bin: the image holds only 5000 of its"),
                      std::string::npos)
                << error;
            EXPECT_FALSE(fs::exists(Out() / "large.bin"));
        } else {
            EXPECT_EQ(outcome, ExtractOutcome::Completed) << error;
            ExpectTreeEquals(tree, Out());
        }
        EXPECT_EQ(session.Running, nullptr);
        session.ImageFile.reset();
        fs::remove_all(Out());
    }
}

// A plain image file as far as the writers can tell (a descriptor, asked what it holds in
// memory), its bytes made up. Its files lie off the page grid, so their copies read through
// ReadAt. The first read of the file at first waits until a read of the file at second comes,
// or until half a second has passed.
class TwoLargeFiles : public image::BlockSource {
public:
    TwoLargeFiles(bool inMemory, int64_t first, int64_t second)
        : m_zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC)),
          m_inMemory(inMemory),
          m_first(first),
          m_second(second) {}
    int64_t Size() const override { return m_second * 2; }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        std::unique_lock lock(m_mutex);
        if (pos >= m_second && !m_secondRead) {
            m_secondRead = true;
            m_changed.notify_all();
        } else if (pos == m_first && !m_firstReleased) {
            m_changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return m_secondRead; });
            secondWhileFirstHeld = m_secondRead;
            m_firstReleased = true;
            m_changed.notify_all();
        }
        std::fill(out.begin(), out.end(), std::byte{0});
        return out.size();
    }
    std::optional<bool> InMemory(int64_t, int64_t) override { return m_inMemory; }
    int Fd() const override { return m_zero.Get(); }

    void WaitForFirstReleased() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_firstReleased; });
    }
    bool secondWhileFirstHeld = false;

private:
    base::UniqueFd m_zero;
    bool m_inMemory;
    int64_t m_first, m_second;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_secondRead = false, m_firstReleased = false;
};

// Two files that together pass the bound of bytes written at once: from an image on a disk the
// second waits for the first (the disk reads one stretch after the other); from an image held in
// memory both are written at once.
TEST(FileWriters, LargeFilesAreWrittenSideBySideOnlyFromAnImageHeldInMemory) {
    TempDir dir;
    const int64_t size = operations::FileWriters::kReadAhead / 2 + (int64_t{1} << 20);
    const int64_t first = 2048, second = first + size + 4096;  // both off the page grid
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "held in memory" : "on a disk");
        TwoLargeFiles source(inMemory, first, second);
        ASSERT_GE(source.Fd(), 0);
        auto folder = std::make_shared<const base::UniqueFd>(
            ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        {
            operations::FileWriters writers(source, 4, [] { return false; });
            for (const auto& [name, pos] :
                 {std::pair<std::string, int64_t>{"one.bin", first}, {"two.bin", second}}) {
                operations::FileJob job;
                job.Folder = folder;
                job.Name = name;
                job.Path = (dir.Path() / name).string();
                job.EntryName = name;
                job.Pos = pos;
                job.Size = size;
                writers.AddFile(std::move(job));
            }
            writers.AllAdded();
            source.WaitForFirstReleased();
            writers.Stop();
        }
        EXPECT_EQ(source.secondWhileFirstHeld, inMemory);
    }
}

}  // namespace
}  // namespace pelta::testing
