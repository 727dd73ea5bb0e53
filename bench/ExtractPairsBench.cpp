// Extraction against `cp -r`, `tar -x` and, when --peer names it, extract-xiso of the same tree,
// in interleaved rounds (the order shuffled each round, the disks settled before every run, and
// with --cold the inputs dropped from the page cache first), with the median of each and the
// medians of the per-round ratios; then the longest step between two event-loop pumps of an
// in-process extraction, optionally while a concurrent `dd` keeps the output disk busy.
//
//   bench_ExtractPairsBench --tree small|mixed|large [--dir WORK] [--out OUTDIR] [--runs N]
//                           [--cli PATH] [--baseline PATH] [--peer PATH] [--scale F] [--load]
//                           [--cold] [--keep] [--window-runs N] [--window-only] [--abort-after S]
//
// small: 20,000 files of 1 to 8 KiB in 100 folders. mixed: about 2,000 files and 700 MiB. large:
// 10 files, 2 GiB in all (--scale F shrinks the large and mixed trees). WORK holds the source
// tree and the image; OUTDIR (default WORK) receives the extractions, so the image and the
// output can lie on different file systems (e.g. WORK on disk, OUTDIR on /dev/shm). --baseline
// times another build of xisopelta-cli in the same rounds. --peer PATH runs extract-xiso (never
// built, fetched or committed by this project; the bench says so when PATH is absent) on the
// same image, and has it make an image of the tree too, which ours then extracts as well: a
// tool's image whose files need not lie in walk order, and reads both image files whole with `dd`
// (what the host file alone costs). --load runs `dd oflag=direct` on OUTDIR's
// disk meanwhile; --cold also makes the in-process copy read the image from that busy disk.
// --window-runs N makes N in-process runs (medians), each with its peak memory; --window-only
// leaves the tools' rounds out; --abort-after S asks each in-process run to stop S seconds in and
// times how long it takes to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "BenchSupport.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using pelta::bench::DropCaches;
using pelta::bench::LoadAverage;
using pelta::bench::Median;
using pelta::bench::ReadAllOnce;
using pelta::bench::WriteFile;

using pelta::bench::GapObserver;

namespace {

int64_t BuildSmall(const fs::path& src) {
    int64_t total = 0;
    for (int d = 0; d < 100; ++d) {
        const fs::path folder = src / fmt::format("dir{:03}", d);
        fs::create_directories(folder);
        for (int i = 0; i < 200; ++i) {
            const int64_t size = 1024 + (i * 7919 + d * 104729) % (7 * 1024 + 1);
            WriteFile(folder / fmt::format("file{:03}.dat", i), size, 1 + d * 200 + i);
            total += size;
        }
    }
    return total;
}

int64_t BuildMixed(const fs::path& src, double scale) {
    // One large file, ten middling, the rest small: about 2,000 files and 700 MiB.
    constexpr int64_t kMiB = int64_t{1} << 20;
    int64_t total = 0;
    auto add = [&](const fs::path& p, int64_t size, uint32_t seed) {
        fs::create_directories(p.parent_path());
        WriteFile(p, size, seed);
        total += size;
    };
    add(src / "game.bin", static_cast<int64_t>(300.0 * kMiB * scale), 1);
    for (int i = 0; i < 10; ++i)
        add(src / "Media" / fmt::format("movie{}.bik", i),
            static_cast<int64_t>(20.0 * kMiB * scale), 10 + i);
    for (int d = 0; d < 20; ++d)
        for (int i = 0; i < 100; ++i)
            add(src / fmt::format("Level{}", d) / fmt::format("part{:03}.dat", i),
                512 + (i * 7919 + d * 104729) % (200 * 1024), 100 + d * 100 + i);
    return total;
}

int64_t BuildLarge(const fs::path& src, double scale) {
    const auto size = static_cast<int64_t>(205.0 * (1 << 20) * scale);
    fs::create_directories(src);
    for (int i = 0; i < 10; ++i) WriteFile(src / fmt::format("big{}.bin", i), size, 7 + i);
    return 10 * size;
}

pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

double RunSeconds(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    int status = 0;
    ::waitpid(Spawn(args), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident memory from here on: the kernel's high-water mark is reset.
void ResetPeakMemory() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
    ::close(fd);
}

// The peak resident memory since the last reset, in MiB (0 when the system does not say).
double PeakMemoryMiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    std::fclose(status);
    return kib / 1024;
}

// The window's view of a run, asking it to stop at a given time when told to.
class WindowRun : public GapObserver {
public:
    WindowRun(pelta::operations::Session& session, double abortAfter)
        : m_session(session), m_abortAfter(abortAfter) {}
    void Pump() override {
        GapObserver::Pump();
        if (m_abortAfter <= 0 || asked != Clock::time_point{}) return;
        if (std::chrono::duration<double>(Clock::now() - start).count() < m_abortAfter) return;
        asked = Clock::now();
        pelta::operations::RequestAbort(m_session);
    }
    Clock::time_point start = Clock::now(), asked{};

private:
    pelta::operations::Session& m_session;
    double m_abortAfter;
};

// A plain sequential read of each image file, as the host serves it.
constexpr std::string_view kReadOurs = "read, our image (dd bs=8M)";
constexpr std::string_view kReadPeers = "read, extract-xiso's image";
constexpr std::string_view kBaselinePeers = "baseline, extract-xiso's image";

struct Tool {
    std::string Name;
    std::vector<std::string> Args;
    fs::path Out;                  // removed before each round
    std::vector<fs::path> Inputs;  // what a cold run must read from the disk
    std::vector<double> Times;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Extraction against cp -r, tar -x and extract-xiso, interleaved, medians");
    std::string tree = "small";
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path baseline, peer;
    fs::path base = fs::temp_directory_path();
    fs::path outBase;
    int runs = 7;
    double scale = 1.0;
    bool load = false, cold = false, keep = false, windowOnly = false;
    int windowRuns = 1;
    double abortAfter = 0;
    app.add_option("--tree", tree, "small, mixed or large")
        ->check(CLI::IsMember({"small", "mixed", "large"}));
    app.add_option("--cli", cli, "the xisopelta-cli to time");
    app.add_option("--baseline", baseline, "another xisopelta-cli to time in the same rounds");
    app.add_option("--peer", peer, "extract-xiso, to time on the same image (never built here)");
    app.add_option("--dir", base, "folder for the source tree and the image");
    app.add_option("--out", outBase, "folder for the extractions (default: --dir)");
    app.add_option("--runs", runs, "rounds")->check(CLI::PositiveNumber);
    app.add_option("--scale", scale, "size factor of the large and mixed trees");
    app.add_flag("--load", load, "run dd on the output disk during the in-process extraction");
    app.add_flag("--cold", cold, "drop the inputs from the page cache before every run");
    app.add_flag("--keep", keep, "keep the work folders");
    app.add_option("--window-runs", windowRuns, "in-process runs, the window's way")
        ->check(CLI::PositiveNumber);
    app.add_flag("--window-only", windowOnly, "no rounds of the tools, only the in-process runs");
    app.add_option("--abort-after", abortAfter, "ask each in-process run to stop after S seconds");
    CLI11_PARSE(app, argc, argv);
    if (peer.empty()) {
        fmt::print("no --peer given: extract-xiso is not compared\n");
    } else if (::access(peer.c_str(), X_OK) != 0) {
        fmt::print("the peer tool {} is absent: extract-xiso is not compared\n", peer.string());
        peer.clear();
    }

    std::string pattern = (base / "xisopelta-pairs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    fs::path outWork = work;
    if (!outBase.empty()) {
        std::string p = (outBase / "xisopelta-pairs-out-XXXXXX").string();
        if (::mkdtemp(p.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        outWork = p;
    }
    const fs::path src = work / "src", image = work / "image.iso", tarball = work / "src.tar",
                   peerImage = work / "peer.iso";
    const fs::path outOurs = outWork / "out-ours";
    int status = 0;
    try {
        const int64_t total = tree == "small"   ? BuildSmall(src)
                              : tree == "mixed" ? BuildMixed(src, scale)
                                                : BuildLarge(src, scale);
        pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(src), image);
        if (windowOnly) {
            // Only the image is read: the rest would only take room on the disk.
            fs::remove_all(src);
        } else {
            RunSeconds({"tar", "-cf", tarball.string(), "-C", src.string(), "."});
            if (!peer.empty())
                RunSeconds({peer.string(), "-q", "-c", src.string(), peerImage.string()});
            ReadAllOnce(src);
        }
        ReadAllOnce(work);
        fmt::print("tree {}: {:.1f} MiB in files; image and output in {} and {}{}\n", tree,
                   static_cast<double>(total) / (1 << 20), work.string(), outWork.string(),
                   cold ? "; cold: inputs dropped from the page cache before each run" : "");

        // Each run starts on a written-back disk, and the order turns every round, so no tool
        // pays for the write-back of the one before it.
        auto extract = [](const fs::path& program, const fs::path& in, const fs::path& out) {
            return std::vector<std::string>{program.string(), "extract",  "--quiet", "-C",
                                            out.string(),     in.string()};
        };
        std::vector<Tool> tools;
        tools.push_back({"ours", extract(cli, image, outOurs), outOurs, {image}, {}});
        if (!baseline.empty()) {
            const fs::path out = outWork / "out-baseline";
            tools.push_back({"baseline", extract(baseline, image, out), out, {image}, {}});
        }
        tools.push_back({"cp -r",
                         {"cp", "-r", src.string(), (outWork / "out-cp").string()},
                         outWork / "out-cp",
                         {src},
                         {}});
        tools.push_back({"tar -x",
                         {"tar", "-xf", tarball.string(), "-C", (outWork / "out-tar").string()},
                         outWork / "out-tar",
                         {tarball},
                         {}});
        if (!peer.empty()) {
            const fs::path out = outWork / "out-peer", ours = outWork / "out-ours-peer-image";
            tools.push_back({"extract-xiso",
                             {peer.string(), "-q", "-x", "-d", out.string(), image.string()},
                             out,
                             {image},
                             {}});
            tools.push_back({"ours, extract-xiso's image",
                             extract(cli, peerImage, ours),
                             ours,
                             {peerImage},
                             {}});
            if (!baseline.empty()) {
                const fs::path out = outWork / "out-baseline-peer-image";
                tools.push_back({std::string(kBaselinePeers),
                                 extract(baseline, peerImage, out),
                                 out,
                                 {peerImage},
                                 {}});
            }
            // What reading each image file in order costs the host alone: a gap between the
            // two images that a plain read shows too is the host file's, not our reading's.
            auto plainRead = [](const fs::path& in) {
                return std::vector<std::string>{"dd", "if=" + in.string(), "of=/dev/null", "bs=8M",
                                                "status=none"};
            };
            tools.push_back(
                {std::string(kReadOurs), plainRead(image), outWork / "out-read", {image}, {}});
            tools.push_back({std::string(kReadPeers),
                             plainRead(peerImage),
                             outWork / "out-read",
                             {peerImage},
                             {}});
        }
        std::vector<double> loads;
        if (windowOnly) runs = 0;
        for (int r = 0; r < runs; ++r) {
            loads.push_back(LoadAverage());
            for (const size_t t : pelta::bench::RoundOrder(tools.size(), r)) {
                Tool& tool = tools[t];
                fs::create_directories(outWork / "out-tar");
                pelta::bench::SettleDisks();
                if (cold) DropCaches(tool.Inputs);
                tool.Times.push_back(RunSeconds(tool.Args));
                // Each output goes before the next run: six copies of the large tree would not
                // fit beside its inputs on a small disk.
                fs::remove_all(tool.Out);
            }
        }
        if (runs > 0)
            fmt::print("{} rounds (load average {:.1f} at their starts, median), medians:\n", runs,
                       Median(loads));
        for (const Tool& tool : tools)
            fmt::print("  {:31} {:.3f} s\n", tool.Name, Median(tool.Times));
        if (runs > 0) {
            const auto ratioOf = [&](const Tool& of, const Tool& to) {
                std::vector<double> ratio;
                for (int r = 0; r < runs; ++r)
                    ratio.push_back(of.Times[static_cast<size_t>(r)] /
                                    to.Times[static_cast<size_t>(r)]);
                return Median(ratio);
            };
            fmt::print("ratios (median of the rounds' ratios):");
            for (size_t t = 1; t < tools.size(); ++t) {
                if (tools[t].Name == kReadOurs || tools[t].Name == kReadPeers ||
                    tools[t].Name == kBaselinePeers)
                    continue;
                const size_t of = tools[t].Name == "ours, extract-xiso's image" ? t : 0;
                const size_t to = of == 0 ? t : 0;
                fmt::print(" {}/{} {:.2f};", tools[of].Name, tools[to].Name,
                           ratioOf(tools[of], tools[to]));
            }
            fmt::print("\n");
            const auto named = [&](std::string_view name) {
                return std::find_if(tools.begin(), tools.end(),
                                    [&](const Tool& tool) { return tool.Name == name; });
            };
            if (const auto readPeers = named(kReadPeers); readPeers != tools.end()) {
                fmt::print(
                    "extract-xiso's image / our image (median of the rounds' ratios): ours {:.2f}, "
                    "plain read {:.2f}",
                    ratioOf(*named("ours, extract-xiso's image"), tools[0]),
                    ratioOf(*readPeers, *named(kReadOurs)));
                if (const auto b = named(kBaselinePeers); b != tools.end())
                    fmt::print(", baseline {:.2f}", ratioOf(*b, *named("baseline")));
                fmt::print("\n");
            }
        }

        // The window's view: the longest stretch without a pump.
        for (const Tool& tool : tools) fs::remove_all(tool.Out);
        std::vector<double> times, longest, peaks, stops;
        for (int w = 0; w < windowRuns; ++w) {
            ::sync();
            if (cold) DropCaches({image});
            pid_t dd = -1;
            if (load) {
                // 1 GiB at most: a long run on a slow disk must not fill it.
                dd = Spawn({"dd", "if=/dev/zero", "of=" + (outWork / "dd.load").string(), "bs=4M",
                            "count=256", "oflag=direct"});
                ::usleep(500'000);
            }
            const double loadAverage = LoadAverage();
            pelta::operations::Session session;
            WindowRun ui(session, abortAfter);
            pelta::operations::LoadImage(session, ui, image);
            ResetPeakMemory();
            ui.Restart();
            const auto start = Clock::now();
            ui.start = start;
            pelta::operations::RunOptions local;
            local.Destination = outOurs;
            const auto outcome = pelta::operations::RunExtraction(session, ui, local);
            const auto end = Clock::now();
            const double seconds = std::chrono::duration<double>(end - start).count();
            const double peak = PeakMemoryMiB();
            if (dd > 0) {
                ::kill(dd, SIGTERM);
                ::waitpid(dd, nullptr, 0);
                fs::remove(outWork / "dd.load");
            }
            fs::remove_all(outOurs);
            std::vector<double> gaps = ui.gaps;
            std::sort(gaps.begin(), gaps.end());
            const double p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
            const auto over20 =
                std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 20; });
            std::string stopped;
            if (ui.asked != Clock::time_point{}) {
                const double took = std::chrono::duration<double>(end - ui.asked).count();
                stops.push_back(took);
                stopped = fmt::format(
                    "; {} {:.3f} s after the stop was asked",
                    outcome == pelta::operations::ExtractOutcome::Aborted ? "aborted" : "ended",
                    took);
            }
            fmt::print(
                "in-process{}{} (load {:.1f}): {:.3f} s; longest step between two pumps {:.1f} ms "
                "(99th percentile {:.2f} ms, {} pumps, {} over 20 ms) during \"{}\", after pump "
                "{}; peak memory {:.1f} MiB{}\n",
                cold ? ", image read from the disk" : "", load ? ", dd loading the disk" : "",
                loadAverage, seconds, ui.maxGap, p99, gaps.size(), over20, ui.where, ui.whereStep,
                peak, stopped);
            times.push_back(seconds);
            longest.push_back(ui.maxGap);
            peaks.push_back(peak);
        }
        if (windowRuns > 1) {
            fmt::print(
                "in-process, {} runs, medians: {:.3f} s, longest step {:.1f} ms (worst {:.1f} "
                "ms), peak memory {:.1f} MiB{}\n",
                windowRuns, Median(times), Median(longest),
                *std::max_element(longest.begin(), longest.end()), Median(peaks),
                stops.empty()
                    ? std::string()
                    : fmt::format(", ended {:.3f} s after the stop (worst {:.3f} s)", Median(stops),
                                  *std::max_element(stops.begin(), stops.end())));
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        status = 1;
    }
    // A failed run leaves nothing behind either: the trees are large.
    if (!keep) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
        if (outWork != work) fs::remove_all(outWork, ignored);
    }
    return status;
}
