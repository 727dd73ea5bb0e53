#include "operations/DigestPass.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/ScopeExit.h"

namespace pelta::operations {

namespace {

// Which result a job's digest goes into. Head is the CRC32 of the bytes before the tail: the
// whole range's CRC32 is made from it and the tail's, so no byte is fed to CRC32 twice.
enum class Target { Whole, Tail, Head };

// One digest over its part of the range.
struct Job {
    RunningDigest Digest;
    Target Into;
    int64_t Begin;
    int64_t End;
    int64_t Fed = 0;

    void Feed(int64_t pos, std::span<const std::byte> block) {
        const int64_t from = std::max(Begin, pos);
        const int64_t to = std::min(End, pos + static_cast<int64_t>(block.size()));
        if (from >= to) return;
        Digest.Update(
            block.subspan(static_cast<size_t>(from - pos), static_cast<size_t>(to - from)));
        Fed += to - from;
    }
};

struct Block {
    std::vector<std::byte> Data;
    int64_t Pos = 0;
    size_t Size = 0;
    int Pending = 0;  // workers still to digest it
};

// The blocks between the reading thread and the digest workers: each block read is handed to
// every worker and refilled only when all of them are done with it.
class Ring {
public:
    Ring(size_t blockSize, int workers) : m_blocks(kDigestRing), m_workers(workers) {
        // Allocated here, not per block: the pass holds these and nothing more.
        for (Block& b : m_blocks) b.Data.resize(blockSize);
    }

    // Reader: the block for the seq-th read, once every worker is done with its last use;
    // nullptr when a worker failed.
    Block* Free(int64_t seq) {
        std::unique_lock lock(m_mutex);
        Block& b = m_blocks[static_cast<size_t>(seq % kDigestRing)];
        m_freed.wait(lock, [&] { return b.Pending == 0 || m_failure; });
        return m_failure ? nullptr : &b;
    }
    void Publish(Block& b) {
        {
            const std::lock_guard lock(m_mutex);
            b.Pending = m_workers;
            ++m_published;
        }
        m_filled.notify_all();
    }
    // Reader: no more blocks come; stopped: the workers leave without the rest.
    void Close(bool stopped) {
        {
            const std::lock_guard lock(m_mutex);
            m_closed = true;
            m_stopped = stopped;
        }
        m_filled.notify_all();
    }

    // Worker: the seq-th block once it is read; nullptr when none comes.
    Block* Next(int64_t seq) {
        std::unique_lock lock(m_mutex);
        m_filled.wait(lock, [&] { return m_published > seq || m_closed || m_failure; });
        if (m_failure || m_stopped || m_published <= seq) return nullptr;
        return &m_blocks[static_cast<size_t>(seq % kDigestRing)];
    }
    void Done(Block& b) {
        bool freed = false;
        {
            const std::lock_guard lock(m_mutex);
            freed = --b.Pending == 0;
        }
        if (freed) m_freed.notify_one();
    }
    void Fail(std::exception_ptr failure) {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_failure) m_failure = failure;
        }
        m_freed.notify_all();
        m_filled.notify_all();
    }
    std::exception_ptr Failure() {
        const std::lock_guard lock(m_mutex);
        return m_failure;
    }

private:
    std::vector<Block> m_blocks;
    int m_workers;
    std::mutex m_mutex;
    std::condition_variable m_filled, m_freed;
    int64_t m_published = 0;
    bool m_closed = false;
    bool m_stopped = false;
    std::exception_ptr m_failure;
};

// The jobs of a range: CRC32, MD5 and SHA-1 of the whole, and the tail's when it has one.
std::vector<Job> Jobs(const DigestRange& range, bool md5) {
    std::vector<Job> jobs;
    const bool tail = range.TailBegin > range.Begin;
    auto add = [&](DigestKind kind, Target into, int64_t begin) {
        const int64_t end = into == Target::Head ? range.TailBegin : range.End;
        jobs.push_back(Job{RunningDigest(kind), into, begin, end});
    };
    for (const DigestKind kind : {DigestKind::Sha1, DigestKind::Md5}) {
        if (kind == DigestKind::Md5 && !md5) continue;
        add(kind, Target::Whole, range.Begin);
        if (tail) add(kind, Target::Tail, range.TailBegin);
    }
    if (tail) {
        add(DigestKind::Crc32, Target::Head, range.Begin);
        add(DigestKind::Crc32, Target::Tail, range.TailBegin);
    } else {
        add(DigestKind::Crc32, Target::Whole, range.Begin);
    }
    return jobs;
}

// The side-by-side workers: one per MD5 or SHA-1 job, one for the CRC32 jobs (CRC32 is several
// times faster than either).
std::vector<std::vector<Job*>> Workers(std::vector<Job>& jobs) {
    std::vector<std::vector<Job*>> workers;
    std::vector<Job*> crc;
    for (Job& job : jobs) {
        if (job.Digest.Kind() == DigestKind::Crc32) {
            crc.push_back(&job);
        } else {
            workers.push_back({&job});
        }
    }
    workers.push_back(std::move(crc));
    return workers;
}

PassDigests Results(std::vector<Job>& jobs, const DigestRange& range, int64_t read) {
    PassDigests out;
    out.Read = read;
    Digests head;
    int64_t tailFed = 0;
    for (Job& job : jobs) {
        Digests& into = job.Into == Target::Whole  ? out.Whole
                        : job.Into == Target::Tail ? out.Tail
                                                   : head;
        job.Digest.Finish(into);
        if (job.Into == Target::Tail) tailFed = job.Fed;
    }
    if (range.TailBegin > range.Begin) {
        out.Whole.Crc32 = CombineCrc32(head.Crc32, out.Tail.Crc32, tailFed);
    } else {
        out.Tail = out.Whole;
    }
    return out;
}

bool SideBySide(const DigestRange& range, const DigestOptions& options) {
    if (options.Threads != DigestThreads::Auto) return options.Threads == DigestThreads::SideBySide;
    const int64_t blocks = (range.End - range.Begin) / static_cast<int64_t>(options.BlockSize);
    return blocks >= 2 && std::thread::hardware_concurrency() >= 2;
}

// Reads the range block by block, each into the buffer that buffer(seq) hands out (null: a
// worker failed, and the reading ends), then gives it to feed(). False when stopped.
template <class GetBuffer, class Feed>
bool ReadRange(image::BlockSource& source, const DigestRange& range, const DigestOptions& options,
               int64_t& read, GetBuffer&& buffer, Feed&& feed) {
    const int64_t total = range.End - range.Begin;
    const auto blockSize = static_cast<int64_t>(options.BlockSize);
    for (int64_t seq = 0, pos = range.Begin; pos < range.End; ++seq) {
        if (options.Stop && options.Stop()) return false;
        const int64_t want = std::min(blockSize, range.End - pos);
        // The next block is asked for now, so the disk never waits for the digests.
        if (pos + want < range.End)
            source.FetchAhead(pos + want, std::min(blockSize, range.End - pos - want));
        std::byte* data = buffer(seq);
        if (data == nullptr) return true;  // a worker failed; the caller throws its failure
        const size_t got = source.ReadAt(pos, {data, static_cast<size_t>(want)});
        feed(pos, got);
        pos += static_cast<int64_t>(got);
        read += static_cast<int64_t>(got);
        if (options.Progress) options.Progress(read, total);
        if (got < static_cast<size_t>(want)) break;
    }
    return true;
}

}  // namespace

std::optional<PassDigests> DigestPass(image::BlockSource& source, const DigestRange& asked,
                                      const DigestOptions& asks) {
    DigestRange range = asked;
    range.End = std::max(range.Begin, range.End);
    range.TailBegin = std::clamp(range.TailBegin, range.Begin, range.End);
    // No block larger than the range, and none empty.
    DigestOptions options = asks;
    options.BlockSize = static_cast<size_t>(std::clamp<int64_t>(
        range.End - range.Begin, 1, static_cast<int64_t>(std::max<size_t>(asks.BlockSize, 1))));
    std::vector<Job> jobs = Jobs(range, options.Md5);
    int64_t read = 0;
    if (source.Fd() >= 0 && range.End > range.Begin) {
        ::posix_fadvise(source.Fd(), source.FdOffset() + range.Begin, range.End - range.Begin,
                        POSIX_FADV_SEQUENTIAL);
    }

    if (!SideBySide(range, options)) {
        std::vector<std::byte> buffer(options.BlockSize);
        const bool done = ReadRange(
            source, range, options, read, [&](int64_t) { return buffer.data(); },
            [&](int64_t pos, size_t got) {
                for (Job& job : jobs) job.Feed(pos, {buffer.data(), got});
            });
        if (!done) return std::nullopt;
        return Results(jobs, range, read);
    }

    std::vector<std::vector<Job*>> workers = Workers(jobs);
    Ring ring(options.BlockSize, static_cast<int>(workers.size()));
    std::vector<std::jthread> threads;
    // Whatever ends the pass (the end, a stop, a failed read), the workers are told before they
    // are joined, so none waits for a block that never comes.
    bool stopped = true;
    const base::ScopeExit closer([&] {
        ring.Close(stopped);
        threads.clear();
    });
    for (std::vector<Job*>& mine : workers) {
        threads.emplace_back([&ring, &mine] {
            try {
                for (int64_t seq = 0;; ++seq) {
                    Block* b = ring.Next(seq);
                    if (b == nullptr) return;
                    for (Job* job : mine) job->Feed(b->Pos, {b->Data.data(), b->Size});
                    ring.Done(*b);
                }
            } catch (...) {
                ring.Fail(std::current_exception());
            }
        });
    }

    Block* current = nullptr;
    const bool done = ReadRange(
        source, range, options, read,
        [&](int64_t seq) {
            current = ring.Free(seq);
            return current ? current->Data.data() : nullptr;
        },
        [&](int64_t pos, size_t got) {
            current->Pos = pos;
            current->Size = got;
            ring.Publish(*current);
        });
    stopped = !done;
    ring.Close(!done);
    threads.clear();  // joins: every block published has been digested
    if (const std::exception_ptr failure = ring.Failure()) std::rethrow_exception(failure);
    if (!done) return std::nullopt;
    return Results(jobs, range, read);
}

}  // namespace pelta::operations
