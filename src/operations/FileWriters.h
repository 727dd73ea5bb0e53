#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "image/BlockSource.h"
#include "operations/CopyFile.h"
#include "operations/RunObserver.h"

namespace pelta::operations {

// One file of an extraction to write: where it goes, which bytes of the image it holds and
// whether it takes a new title.
struct FileJob {
    // The folder it goes in, open; shared by the folder's files.
    std::shared_ptr<const base::UniqueFd> Folder;
    std::string Name;       // its local name in Folder (UTF-8)
    std::string Path;       // its local path, for errors (UTF-8)
    std::string EntryName;  // its path in the image, for errors about the image (UTF-8)
    int64_t Pos = 0;
    int64_t Size = 0;
    // The new title, for a DEFAULT.XBE when one is given; null otherwise.
    const std::string* Title = nullptr;
};

// Creates the job's file (replacing whatever stood at its name, never writing through it),
// calls created, copies its bytes, writes the title through the same descriptor and closes it. A
// copy that is stopped or fails removes the file, so no cut or padded file stays under its name.
// False when stopped. Throws what the create, the copy, the title or the close throws.
bool WriteLocalFile(ImageCopier& copier, const FileJob& job, const CopySteps& steps,
                    const std::function<void()>& created);

// How many threads write an extraction's files from an image: a few, since each mostly waits for
// the disk or the kernel, and one for an image that is decoded (its decoder reads ahead only for
// reads in order).
int WritersFor(const image::BlockSource& image);

// The files of one extraction written on worker threads, behind a bounded queue, while the thread
// that walks the image keeps every report: it adds each folder it made and each file in walk
// order, and Deliver hands their reports to the observer in that order, whatever order the
// workers finish in. Workers take queued files in the image's order (the lowest place first)
// within the queue, so an image whose files do not lie in walk order is still read mostly
// forwards; and they start a file only while the files being written hold less than a bound of
// bytes (or none is written), so large files stream one after another and small ones are created
// several at a time (from an image the system holds whole, as many files as there are workers).
// Where the image is a plain file, one more thread reads the queued files' bytes ahead of the
// workers, in the image's order and in large spans, so that the disk sees a few long reads instead
// of the workers' many short ones, and the workers find the bytes in memory; told each table's
// files as the walk enters it, it reads their stretches before they are queued one by one.
class FileWriters {
public:
    // stopRequested is tested by the workers between pieces (of at most piece bytes), with
    // Stop's own flag.
    FileWriters(image::BlockSource& image, int workers, std::function<bool()> stopRequested,
                int64_t piece = kStreamPiece);
    // Stops, and waits for the workers.
    ~FileWriters();
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;

    // Files and folders added and not yet reported at which Full holds the walk back.
    static constexpr size_t kMaxPending = 256;
    // The bytes of the files being written at which no further file is started, without a
    // reader (with one, kReadAhead).
    static constexpr int64_t kBusyBytes = int64_t{16} << 20;
    // The reader's longest span, the gap between files it reads through rather than seek over,
    // and how far past the lowest byte not yet written it may read (the bytes the workers then
    // find in memory). Past that, it waits for the workers.
    static constexpr int64_t kReadSpan = int64_t{8} << 20;
    static constexpr int64_t kReadBridge = int64_t{256} << 10;
    static constexpr int64_t kReadAhead = int64_t{64} << 20;
    // The reader's largest single read.
    static constexpr int64_t kReadPiece = int64_t{2} << 20;
    // The bytes, or the files, queued for the reader at which it is woken while the walk goes
    // on: small files are read in batches, not with a wake-up each. Once the walk has added
    // everything, the reader takes what there is.
    static constexpr int64_t kReadBatch = int64_t{512} << 10;
    static constexpr size_t kReadBatchFiles = 64;

    bool Full() const { return m_order.size() >= kMaxPending; }
    bool Idle() const { return m_order.empty(); }
    // The report of a folder made, in its place among the files.
    void AddFolder(std::string name);
    void AddFile(FileJob job);
    // The walk has added its last file.
    void AllAdded();

    // Where files lie in the image.
    struct Extent {
        int64_t Pos = 0;
        int64_t Size = 0;
    };
    // Files the walk will add soon (a table's, as the walk enters it): the reader reads their
    // stretches of the image first, in the image's order, and the files then added within them
    // need no reading of their own. Files over kReadSpan are left to the queue, and what would
    // take the stretches waiting to be read past kReadAhead is dropped.
    void Expect(std::vector<Extent> files);
    // Whether Expect is heard: the image is a plain file not found held whole in memory.
    bool ReadsAhead() const { return m_reading && !m_held.load(std::memory_order_relaxed); }

    // Reports, in walk order, what is done and the progress of the first file not done, for a
    // few milliseconds at most (the rest at the next call); a file that failed throws its error
    // in its place, once the workers have stopped (the observer pumped meanwhile, as Stop
    // pumps).
    void Deliver(RunObserver& observer);
    // Waits at most wait for a worker to finish a file.
    void Wait(std::chrono::milliseconds wait);
    // The workers cut their files short (removing them) and take no more; returns once none
    // writes or reads any more. What was queued is dropped. While it waits, pump (when given) runs
    // at least every kPumpEvery, so a window's loop never waits for a worker's piece.
    void Stop(const std::function<void()>& pump = {});
    static constexpr std::chrono::milliseconds kPumpEvery{10};

    // The copy buffers of all workers, as they were when each last finished a file.
    size_t BufferBytes() const { return m_bufferBytes.load(std::memory_order_relaxed); }

private:
    enum class State { Queued, Running, Done, Stopped, Failed };
    struct Item {
        bool Folder = false;
        FileJob Job;
        std::atomic<State> Now = State::Queued;
        std::atomic<int64_t> Copied = 0;
        std::atomic<bool> Created = false;  // the file exists: its copy had begun
        std::exception_ptr Error;           // set before Now becomes Failed
        int64_t Fetched = 0;                // the bytes the reader asked for, under m_mutex
        // The reports made (the walking thread's own).
        bool StartReported = false;
        int64_t CopiedReported = 0;
    };

    // A range of the image to ask for.
    using Span = Extent;

    void Work(size_t index);
    bool CanStart() const;
    void Read();
    void ReadSpan(const Span& span, int own, std::vector<std::byte>& buffer);
    bool NextSpan(Span& span);
    bool ReaderHasWork() const;
    bool ImageInMemory();
    static bool LeftToWorker(const Item& item);
    void Progress(Item& item, int64_t copied);

    image::BlockSource& m_image;
    const std::function<bool()> m_stopRequested;
    const int64_t m_piece;
    const bool m_reading;  // whether the image is a plain file, which a reader may read ahead
    // Walk order, the walking thread's alone.
    std::deque<std::unique_ptr<Item>> m_order;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;     // a file queued, room made, or quitting
    std::condition_variable m_changed;  // a file finished
    std::condition_variable m_read;     // a file queued, a copy moved on, or quitting
    std::multimap<int64_t, Item*> m_queue;
    // The files being written, and those whose bytes the reader has still to ask for, by place.
    std::vector<Item*> m_running;
    std::multimap<int64_t, Item*> m_unfetched;
    // The stretches Expect gave, still to read (the bytes they hold), and the last of them given,
    // within which an added file is counted as read.
    std::deque<Span> m_expected;
    int64_t m_expectedBytes = 0;
    std::deque<Span> m_covered;
    int64_t m_busyBytes = 0;
    int m_busy = 0;
    bool m_readerBusy = false;  // the reader is reading a span (outside m_mutex)
    // The bytes queued for the reader and not yet asked for (an estimate: a trigger only).
    int64_t m_toRead = 0;
    bool m_allAdded = false;  // the walk added its last file: the reader takes what there is
    // The reader found the image held whole in memory: no reading ahead, no bound of bytes.
    std::atomic<bool> m_held = false;
    bool m_readerWantsRoom = false;     // the reader stopped at kReadAhead: copies moving wake it
    const Item* m_waitedFor = nullptr;  // the file Wait waits for
    bool m_quit = false;
    std::atomic<bool> m_stop = false;
    std::atomic<size_t> m_bufferBytes = 0;
    std::vector<size_t> m_buffers;  // each worker's, under m_mutex
    std::vector<std::thread> m_threads;
    std::thread m_reader;
};

}  // namespace pelta::operations
