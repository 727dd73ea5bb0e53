#include "operations/FileWriters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "base/ScopeExit.h"
#include "base/SystemError.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {
namespace {

// Creates name as a new, empty file, readable too so that the title can be written through the
// same descriptor. O_EXCL never opens what is already there, so neither a symbolic link nor a
// hard link planted at name leads the write out of the folder; only then is it unlinked and the
// create tried again.
int CreateLocalFile(int dir, const std::string& name, const std::string& path) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        const int fd = ::openat(dir, name.c_str(), kFlags, 0666);
        if (fd >= 0) return fd;
        // Something that keeps coming back is not ours to fight over.
        if (errno != EEXIST || attempt == 2) throw base::SystemError("create file", path, errno);
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            throw base::SystemError("create file", path, errno);
    }
}

// More writers only queue on the folder's lock and the disk; fewer leave small files to one
// thread's system calls.
constexpr int kMostWriters = 4;

}  // namespace

bool WriteLocalFile(ImageCopier& copier, const FileJob& job, const CopySteps& steps,
                    const std::function<void()>& created) {
    const int dir = job.Folder->Get();
    base::UniqueFd out(CreateLocalFile(dir, job.Name, job.Path));
    bool whole = false;
    // A copy, title or close that fails, or a stopped copy, leaves no cut or padded file.
    const base::ScopeExit discard([&] {
        if (whole) return;
        out.Reset();
        ::unlinkat(dir, job.Name.c_str(), 0);
    });
    created();
    if (job.Size > 0 && copier.Copy(job.Pos, job.Size, out.Get(), steps) == CopyEnd::Stopped)
        return false;
    // The title goes in through the descriptor the copy wrote, never by the name again: what
    // lies at that name once the file is closed need not be this file any more.
    if (job.Title != nullptr) WriteXbeTitle(out.Get(), *job.Title, job.Path);
    if (out.Reset() != 0) throw base::SystemError("close", job.Path, errno);
    whole = true;
    return true;
}

int WritersFor(const image::BlockSource& image) {
    if (image.Container() != nullptr) return 1;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 2, kMostWriters);
}

FileWriters::FileWriters(image::BlockSource& image, int workers,
                         std::function<bool()> stopRequested, int64_t piece)
    : m_image(image),
      m_stopRequested(std::move(stopRequested)),
      m_piece(piece),
      // A decoded image reads ahead in its own decoder, and bytes in memory need no reader.
      m_reading(image.Fd() >= 0 && image.Container() == nullptr) {
    const size_t count = static_cast<size_t>(std::max(1, workers));
    m_buffers.assign(count, 0);
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this, i] { Work(i); });
    if (m_reading) m_reader = std::thread([this] { Read(); });
}

FileWriters::~FileWriters() {
    Stop();
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_work.notify_all();
    m_read.notify_all();
    for (std::thread& thread : m_threads) thread.join();
    if (m_reader.joinable()) m_reader.join();
}

void FileWriters::AddFolder(std::string name) {
    auto item = std::make_unique<Item>();
    item->Folder = true;
    item->Job.Name = std::move(name);
    item->Now.store(State::Done, std::memory_order_relaxed);
    m_order.push_back(std::move(item));
}

void FileWriters::AddFile(FileJob job) {
    auto item = std::make_unique<Item>();
    item->Job = std::move(job);
    Item* queued = item.get();
    m_order.push_back(std::move(item));
    bool wakeReader = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stop.load(std::memory_order_relaxed)) return;
        m_queue.emplace(queued->Job.Pos, queued);
        const int64_t pos = queued->Job.Pos;
        const int64_t end = pos + queued->Job.Size;
        if (std::any_of(m_covered.begin(), m_covered.end(),
                        [&](const Span& s) { return s.Pos <= pos && end <= s.Pos + s.Size; })) {
            queued->Fetched = queued->Job.Size;
        } else if (queued->Job.Size > 0 && ReadsAhead()) {
            m_unfetched.emplace(queued->Job.Pos, queued);
            m_toRead += queued->Job.Size;
            wakeReader = ReaderHasWork();
        }
    }
    m_work.notify_one();
    if (wakeReader) m_read.notify_one();
}

void FileWriters::Expect(std::vector<Extent> files) {
    // The stretches within which a file added later is taken as read: a few folders' worth.
    constexpr size_t kCovered = 64;
    if (!ReadsAhead()) return;
    const int64_t imageSize = m_image.Size();
    std::erase_if(files, [&](const Extent& f) {
        return f.Size > kReadSpan || f.Pos < 0 || f.Pos >= imageSize;
    });
    if (files.empty()) return;
    std::sort(files.begin(), files.end(),
              [](const Extent& a, const Extent& b) { return a.Pos < b.Pos; });
    std::vector<Span> spans;
    for (const Extent& f : files) {
        const int64_t end = std::min(f.Pos + f.Size, imageSize);
        if (!spans.empty()) {
            Span& last = spans.back();
            const int64_t lastEnd = last.Pos + last.Size;
            if (f.Pos - lastEnd <= kReadBridge && end - last.Pos <= kReadSpan) {
                last.Size = std::max(lastEnd, end) - last.Pos;
                continue;
            }
        }
        spans.push_back({f.Pos, end - f.Pos});
    }
    {
        const std::lock_guard lock(m_mutex);
        if (m_stop.load(std::memory_order_relaxed)) return;
        for (const Span& span : spans) {
            if (m_expectedBytes + span.Size > kReadAhead) break;
            m_expected.push_back(span);
            m_expectedBytes += span.Size;
            m_covered.push_back(span);
            if (m_covered.size() > kCovered) m_covered.pop_front();
        }
    }
    m_read.notify_one();
}

void FileWriters::AllAdded() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_allAdded) return;
        m_allAdded = true;
    }
    m_read.notify_one();
}

void FileWriters::Deliver(RunObserver& observer) {
    // A window repaints for each report: a queue full of small files done at once is told over
    // several turns of its loop, not in one long stretch without a pump.
    constexpr std::chrono::milliseconds kReportFor{5};
    const auto until = std::chrono::steady_clock::now() + kReportFor;
    for (bool first = true; !m_order.empty(); first = false) {
        if (!first && std::chrono::steady_clock::now() >= until) return;
        Item& item = *m_order.front();
        const State now = item.Now.load(std::memory_order_acquire);
        if (now == State::Queued || now == State::Stopped) return;
        if (item.Folder) {
            observer.FolderCreated(item.Job.Name);
            m_order.pop_front();
            continue;
        }
        if (now == State::Failed) {
            // Told as a copy run in turn tells it: a file whose copy had begun was started.
            // The run delivers again after a failure met during its walk: told once.
            if (item.Created.load(std::memory_order_relaxed) && item.Job.Size > 0 &&
                !item.StartReported) {
                observer.FileStarted(item.Job.Name, item.Job.Size);
                item.StartReported = true;
            }
            Stop([&observer] { observer.Pump(); });
            std::rethrow_exception(item.Error);
        }
        const int64_t size = item.Job.Size;
        // Started once the file exists, as a copy run in turn reports it; empty files make no
        // report, as they always did.
        if (size > 0 && !item.StartReported &&
            (now == State::Done || item.Created.load(std::memory_order_relaxed))) {
            observer.FileStarted(item.Job.Name, size);
            item.StartReported = true;
        }
        if (now == State::Running) {
            const int64_t copied = item.Copied.load(std::memory_order_relaxed);
            if (item.StartReported && copied > item.CopiedReported && copied < size) {
                observer.BytesCopied(copied, size);
                item.CopiedReported = copied;
            }
            return;
        }
        if (size > 0) observer.BytesCopied(size, size);
        m_order.pop_front();
    }
}

void FileWriters::Wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    if (m_order.empty()) return;
    const Item& first = *m_order.front();
    m_waitedFor = &first;
    m_changed.wait_for(lock, wait, [&] {
        const State now = first.Now.load(std::memory_order_acquire);
        return now != State::Queued && now != State::Running;
    });
    m_waitedFor = nullptr;
}

void FileWriters::Stop(const std::function<void()>& pump) {
    std::unique_lock lock(m_mutex);
    m_stop.store(true, std::memory_order_relaxed);
    m_queue.clear();
    m_unfetched.clear();
    m_expected.clear();
    m_expectedBytes = 0;
    m_read.notify_all();
    const auto idle = [&] { return m_busy == 0 && !m_readerBusy; };
    if (!pump) {
        m_changed.wait(lock, idle);
        return;
    }
    while (!m_changed.wait_for(lock, kPumpEvery, idle)) {
        lock.unlock();
        pump();
        lock.lock();
    }
}

bool FileWriters::CanStart() const {
    if (m_queue.empty() || m_stop.load(std::memory_order_relaxed)) return false;
    // From an image held in memory there is no disk to read in order: as many files at once as
    // there are workers (ten files of 100 MiB copied four at a time took a third of the time of
    // one after another).
    if (m_held.load(std::memory_order_relaxed)) return true;
    // Behind the reader the files' bytes come in the image's order whoever writes them, so
    // several large files may be written at once, as far as the reader reads ahead; without it,
    // large files are read one after another.
    const int64_t bound = m_reading ? kReadAhead : kBusyBytes;
    return m_busy == 0 || m_busyBytes + m_queue.begin()->second->Job.Size <= bound;
}

// A large file being written is read on by its worker alone (the copy asks for its next piece
// ahead): the reader and the worker reading the same file side by side slowed each other down
// severalfold. Its start was read while it waited in the queue.
bool FileWriters::LeftToWorker(const Item& item) {
    return item.Job.Size > kReadSpan && item.Now.load(std::memory_order_relaxed) == State::Running;
}

// The next range of the image to ask for, under m_mutex: from the lowest file whose bytes were
// not all asked for, through the files after it while the gaps between them are short, no longer
// than kReadSpan and not past kReadAhead beyond the lowest byte not yet written (so what is
// fetched is used soon, before the system drops it). Nothing past the image's end: a file said
// to reach beyond it is the copy's error, not a read.
bool FileWriters::NextSpan(Span& span) {
    const int64_t imageSize = m_image.Size();
    while (!m_unfetched.empty()) {
        Item& item = *m_unfetched.begin()->second;
        if (LeftToWorker(item)) {
            m_unfetched.erase(m_unfetched.begin());
            continue;
        }
        const int64_t end = std::min(item.Job.Pos + item.Job.Size, imageSize);
        const int64_t copied = item.Copied.load(std::memory_order_relaxed);
        if (item.Job.Pos + std::max(item.Fetched, copied) < end) break;
        m_unfetched.erase(m_unfetched.begin());
    }
    if (m_unfetched.empty()) {
        m_toRead = 0;
        m_readerWantsRoom = false;
        return false;
    }
    int64_t low = m_queue.empty() ? imageSize : m_queue.begin()->first;
    for (const Item* running : m_running)
        low = std::min(low, running->Job.Pos + running->Copied.load(std::memory_order_relaxed));
    const Item& first = *m_unfetched.begin()->second;
    const int64_t from =
        first.Job.Pos + std::max(first.Fetched, first.Copied.load(std::memory_order_relaxed));
    const int64_t limit = std::min({imageSize, from + kReadSpan, low + kReadAhead});
    m_readerWantsRoom = from >= low + kReadAhead;
    if (from >= limit) return false;
    int64_t to = from;
    for (auto it = m_unfetched.begin(); it != m_unfetched.end();) {
        Item& item = *it->second;
        if (LeftToWorker(item)) {
            it = m_unfetched.erase(it);
            continue;
        }
        const int64_t start = std::max(item.Job.Pos + item.Fetched, to);
        if (start - to > kReadBridge || start >= limit) break;
        const int64_t end = std::min(item.Job.Pos + item.Job.Size, limit);
        to = std::max(to, end);
        item.Fetched = std::max(item.Fetched, end - item.Job.Pos);
        if (item.Fetched < item.Job.Size && end < imageSize) break;
        it = m_unfetched.erase(it);
    }
    if (to <= from) return false;
    span = {from, to - from};
    m_toRead = std::max<int64_t>(0, m_toRead - span.Size);
    return true;
}

// Whether the reader should look for a span, under m_mutex: a batch is queued, the walk has
// added everything, or the reader waits for the copies to make room.
bool FileWriters::ReaderHasWork() const {
    return m_toRead >= kReadBatch || m_unfetched.size() >= kReadBatchFiles || m_allAdded ||
           m_readerWantsRoom;
}

// Reads the span into the page cache through the reader's own descriptor of the image, whose
// read-ahead state is its own: read in order, the system reads ahead in its largest requests,
// where the workers' reads through the shared descriptor (and asking for a range with fadvise)
// come as many short ones. Each piece is one read into buffer (of kReadPiece bytes), whose
// length the system's read-ahead follows: a copy to /dev/null asks in pieces of 64 KiB, which
// on a disk reading ahead 128 KiB (a common default) became requests of about 110 KiB. Stops
// between pieces short enough to end soon even on a slow disk.
void FileWriters::ReadSpan(const Span& span, int own, std::vector<std::byte>& buffer) {
    off_t at = static_cast<off_t>(m_image.FdOffset() + span.Pos);
    const off_t end = at + static_cast<off_t>(span.Size);
    while (at < end && !m_stop.load(std::memory_order_relaxed) && !m_stopRequested()) {
        const size_t want = static_cast<size_t>(std::min<off_t>(end - at, kReadPiece));
        const ssize_t n = ::pread(own, buffer.data(), want, at);
        // A failed read is left to the worker that copies those bytes, which reports it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += n;
    }
}

// Whether the system holds the whole image in memory, told from a few places spread over it: a
// run's own reading never brings in all of them before it starts, and a partly held image is
// read ahead as a cold one.
bool FileWriters::ImageInMemory() {
    constexpr int64_t kProbes = 16;
    constexpr int64_t kProbe = int64_t{64} << 10;
    const int64_t size = m_image.Size();
    if (size <= kProbes * kProbe) return m_image.InMemory(0, size).value_or(false);
    for (int64_t i = 0; i < kProbes; ++i) {
        const int64_t at = (size - kProbe) / (kProbes - 1) * i;
        if (!m_image.InMemory(at, kProbe).value_or(false)) return false;
    }
    return true;
}

// Reads the queued files' bytes ahead of the workers, one span at a time, outside the lock.
// Where the image cannot be opened again, the system is asked to fetch each span instead. An
// image the system holds whole needs no reading ahead (the reader's bookkeeping would only cost
// small files) and keeps no order of reads: the reader stops at once, and the workers may start
// every file. Asked here, not where the run begins: the first question reads the image's first
// byte, which a window's thread must not wait for.
void FileWriters::Read() {
    if (ImageInMemory()) {
        {
            const std::lock_guard lock(m_mutex);
            m_held.store(true, std::memory_order_relaxed);
            m_unfetched.clear();
            m_expected.clear();
            m_expectedBytes = 0;
        }
        m_work.notify_all();
        return;
    }
    const base::UniqueFd own(
        ::open(fmt::format("/proc/self/fd/{}", m_image.Fd()).c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::byte> buffer(own.IsOpen() ? kReadPiece : 0);
    std::unique_lock lock(m_mutex);
    for (;;) {
        Span span;
        m_read.wait(lock, [&] {
            if (m_quit || m_stop.load(std::memory_order_relaxed)) return true;
            if (!m_expected.empty()) {
                span = m_expected.front();
                m_expected.pop_front();
                m_expectedBytes -= span.Size;
                return true;
            }
            return ReaderHasWork() && NextSpan(span);
        });
        if (m_quit || m_stop.load(std::memory_order_relaxed)) return;
        m_readerBusy = true;
        lock.unlock();
        if (own.IsOpen()) {
            ReadSpan(span, own.Get(), buffer);
        } else if (!m_stopRequested()) {
            m_image.FetchAhead(span.Pos, span.Size);
        }
        lock.lock();
        m_readerBusy = false;
        // Stop waits for the reader's piece too, so that no join after it waits for the disk.
        if (m_stop.load(std::memory_order_relaxed)) m_changed.notify_all();
    }
}

// A copy moved on: the reader may go further.
void FileWriters::Progress(Item& item, int64_t copied) {
    // A file copied whole is told to the reader with its end, under the lock taken then anyway.
    if (!ReadsAhead() || copied >= item.Job.Size) {
        item.Copied.store(copied, std::memory_order_relaxed);
        return;
    }
    bool wakeReader = false;
    {
        const std::lock_guard lock(m_mutex);
        item.Copied.store(copied, std::memory_order_relaxed);
        wakeReader = m_readerWantsRoom;
    }
    if (wakeReader) m_read.notify_one();
}

void FileWriters::Work(size_t index) {
    ImageCopier copier(m_image, CopyPace::Stream, m_piece);
    CopySteps steps;
    steps.Pump = [] {};
    steps.Stop = [this] { return m_stop.load(std::memory_order_relaxed) || m_stopRequested(); };
    for (;;) {
        Item* item = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_work.wait(lock, [&] { return m_quit || CanStart(); });
            if (m_quit) return;
            const auto first = m_queue.begin();
            item = first->second;
            m_queue.erase(first);
            m_busyBytes += item->Job.Size;
            ++m_busy;
            m_running.push_back(item);
            item->Now.store(State::Running, std::memory_order_release);
            // One worker is woken a time; the next starts the file after, if it may.
            if (CanStart()) m_work.notify_one();
        }
        State end = State::Done;
        bool wakeWalk = false;
        bool wakeReader = false;
        try {
            steps.Progress = [this, item](int64_t copied) { Progress(*item, copied); };
            steps.TargetPath = item->Job.Path;
            steps.EntryName = item->Job.EntryName;
            const auto created = [item] { item->Created.store(true, std::memory_order_relaxed); };
            if (!WriteLocalFile(copier, item->Job, steps, created)) end = State::Stopped;
        } catch (...) {
            item->Error = std::current_exception();
            end = State::Failed;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_busyBytes -= item->Job.Size;
            --m_busy;
            std::erase(m_running, item);
            // A file cut short or failed is not read any further.
            for (auto [it, last] = m_unfetched.equal_range(item->Job.Pos); it != last; ++it) {
                if (it->second == item) {
                    m_unfetched.erase(it);
                    break;
                }
            }
            m_buffers[index] = copier.BufferBytes();
            size_t buffers = 0;
            for (const size_t bytes : m_buffers) buffers += bytes;
            m_bufferBytes.store(buffers, std::memory_order_relaxed);
            item->Now.store(end, std::memory_order_release);
            wakeWalk = item == m_waitedFor || m_stop.load(std::memory_order_relaxed);
            wakeReader = m_readerWantsRoom;
        }
        if (wakeWalk) m_changed.notify_all();
        m_work.notify_one();
        if (wakeReader) m_read.notify_one();
    }
}

}  // namespace pelta::operations
