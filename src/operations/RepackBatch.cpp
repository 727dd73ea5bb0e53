/*
 * Repacks several images on worker threads while the calling thread alone talks to the caller.
 * Workers draw item indexes from one shared counter, run each image in its own session and leave
 * its end in a slot of that index. The calling thread waits on those slots, passes the ends on in
 * item order, sums the progress and polls for a stop. Slots for refused items are filled before
 * the first worker starts, and all workers are joined before the shared state goes away.
 */
#include "operations/RepackBatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/ScopeExit.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"

namespace pelta::operations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the calling thread and the workers share: each item's progress and end.
struct Shared {
    explicit Shared(size_t count) : Done(count), Total(count), Ends(count) {}

    // Written by the workers without the mutex. An item counts zero in both until its first
    // progress report, so the batch's total grows as images get going.
    std::vector<std::atomic<int64_t>> Done, Total;
    std::atomic<bool> Stop{false};
    std::atomic<size_t> Next{0};
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::optional<RepackItemEnd>> Ends;  // under Mutex
};

RepackItemEnd RepackOne(const RepackItem& item, size_t index, const RepackOptions& each,
                        Shared& shared) {
    RepackItemEnd end;
    end.Index = index;
    const Clock::time_point start = Clock::now();
    try {
        Session session;
        RunObserver quiet;
        const LoadResult loaded = LoadXisoImage(session, quiet, item.In);
        end.TailOk = loaded.Volume.TailOk;
        RepackOptions options = each;
        options.Out = item.Out;
        options.Stop = [&shared] { return shared.Stop.load(); };
        // Holds shared by reference, which is sound because RepackImages joins the workers before
        // its Shared is destroyed.
        options.Progress = [&shared, index](int64_t done, int64_t total) {
            shared.Done[index] = done;
            shared.Total[index] = total;
        };
        RepackResult result = RepackImage(session, quiet, options);
        if (result.End == pack::WriteEnd::Stopped) {
            end.Ended = RepackItemEnd::State::Stopped;
        } else {
            end.Ended = RepackItemEnd::State::Repacked;
            end.Result = std::move(result);
        }
    } catch (const std::exception& e) {
        // One image's failure is its own: the others go on.
        end.Ended = RepackItemEnd::State::Failed;
        end.Error = e.what();
    }
    end.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return end;
}

}  // namespace

RepackBatchEnd RepackImages(std::span<const RepackItem> items, const RepackBatchOptions& options) {
    Shared shared(items.size());
    // Two images written to one place would take each other's output.
    std::map<fs::path, size_t> firstAt;
    for (size_t i = 0; i < items.size(); ++i) {
        const fs::path out = fs::absolute(items[i].Out).lexically_normal();
        // The first item to name a path keeps it: with three items on one output, the second and
        // third are both refused, each naming the first.
        const auto [at, first] = firstAt.emplace(out, i);
        if (first) continue;
        RepackItemEnd refused;
        // Ended keeps its default, Failed, so a refusal is counted and reported like any other
        // failure.
        refused.Index = i;
        refused.Error = fmt::format("Cannot write {}: {} is written there too", out.string(),
                                    items[at->second].In.string());
        shared.Ends[i] = std::move(refused);
    }

    // Jobs of 0 becomes 1, and 8 jobs for 3 items become 3. The inner max keeps the upper bound at
    // 1 for an empty batch, as clamp needs bounds in order.
    const unsigned jobs = std::clamp<unsigned>(options.Jobs, 1, std::max<size_t>(items.size(), 1));
    RepackOptions each = options.Each;
    if (each.Container && each.Container->Threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // Rounded up so that each job gets at least one thread: 8 cores and 3 jobs give (8 + 2) /
        // 3 = 3 threads each.
        each.Container->Threads = (cores + jobs - 1) / jobs;
    }
    auto work = [&] {
        for (;;) {
            const size_t i = shared.Next++;
            if (i >= items.size() || shared.Stop) return;
            {
                std::lock_guard lock(shared.Mutex);
                // Already refused, so it must not run.
                if (shared.Ends[i]) continue;
            }
            RepackItemEnd end = RepackOne(items[i], i, each, shared);
            {
                std::lock_guard lock(shared.Mutex);
                shared.Ends[i] = std::move(end);
            }
            shared.Changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    // However this thread leaves, the workers are stopped and waited for first.
    const base::ScopeExit joined([&] {
        // An exception from a callback ends the images under way early instead of letting the
        // whole batch run on before the join.
        shared.Stop = shared.Stop || std::uncaught_exceptions() > 0;
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
    });
    for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);

    RepackBatchEnd result;
    size_t reported = 0;
    while (reported < items.size()) {
        std::vector<RepackItemEnd> ready;
        {
            std::unique_lock lock(shared.Mutex);
            // The timeout keeps stop and progress polled while no image ends. An end further on
            // does not satisfy the wait, as ends are told in order.
            shared.Changed.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return shared.Ends[reported].has_value(); });
            while (reported < items.size() && shared.Ends[reported]) {
                // The slot still holds a value after the move, so it keeps counting as ended.
                ready.push_back(std::move(*shared.Ends[reported]));
                ++reported;
            }
        }
        // Callbacks run with the mutex released, so a slow one does not hold up workers storing
        // their ends.
        for (const RepackItemEnd& end : ready) {
            if (end.Ended == RepackItemEnd::State::Repacked) ++result.Repacked;
            if (end.Ended == RepackItemEnd::State::Failed) ++result.Failed;
            if (end.Ended == RepackItemEnd::State::Stopped) result.Stopped = true;
            if (options.Ended) options.Ended(end);
        }
        if (!shared.Stop && options.Stop && options.Stop()) shared.Stop = true;
        if (options.Progress) {
            int64_t done = 0, total = 0;
            for (size_t i = 0; i < items.size(); ++i) {
                done += shared.Done[i];
                total += shared.Total[i];
            }
            options.Progress(done, total, reported);
        }
        if (shared.Stop) break;
    }
    // From here no worker is left, so the slots are read without the mutex.
    for (std::thread& t : workers) t.join();
    if (shared.Stop) {
        result.Stopped = true;
        // What ended before the stop took effect is still told, in order.
        for (; reported < items.size() && shared.Ends[reported]; ++reported) {
            const RepackItemEnd& end = *shared.Ends[reported];
            if (end.Ended == RepackItemEnd::State::Stopped) continue;
            if (end.Ended == RepackItemEnd::State::Repacked) ++result.Repacked;
            if (end.Ended == RepackItemEnd::State::Failed) ++result.Failed;
            if (options.Ended) options.Ended(end);
        }
    }
    return result;
}

}  // namespace pelta::operations
