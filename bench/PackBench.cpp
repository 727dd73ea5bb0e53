// Pack and repack speed and memory against cp -r of the same tree, and repack of a full-disc
// image against another tool's rewrite of it (extract-xiso -r, given with --peer; it is never
// built, fetched or committed here). Run by hand:
//   bench_PackBench [--tree large|mixed|small] [--cli PATH] [--baseline PATH] [--peer PATH]
//                   [--dir FOLDER] [--out FOLDER] [--rounds N] [--scale F] [--cold] [--keep]
// Each round runs every command once, in an order shuffled for the round, each once the disks
// have settled after a sync (and with --cold after the page cache was emptied of its inputs) so
// that no run pays for another's writes. Prints every figure's median, the medians of the per-round
// ratios, and the peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "BenchSupport.h"

namespace fs = std::filesystem;

using pelta::bench::DropCaches;
using pelta::bench::LoadAverage;
using pelta::bench::Median;
using pelta::bench::Timed;
using pelta::bench::WriteFile;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Where a full-disc image of the second disc generation holds its game partition.
constexpr int64_t kXgd2Partition = 265879552;

int64_t MakeTree(const fs::path& root, const std::string& kind, double scale) {
    int64_t total = 0;
    auto add = [&](const fs::path& p, int64_t size, uint32_t seed) {
        fs::create_directories(p.parent_path());
        WriteFile(p, size, seed);
        total += size;
    };
    if (kind == "small") {
        // 20,000 files of 1 to 8 KiB in 100 folders.
        for (int d = 0; d < 100; ++d)
            for (int i = 0; i < 200; ++i)
                add(root / fmt::format("d{:03}", d) / fmt::format("f{:04}.bin", i),
                    1024 + (i * 7919 + d * 104729) % (7 * 1024), 1000 + d * 200 + i);
    } else if (kind == "mixed") {
        // About 2,000 files and 700 MiB: one large file, ten middling, the rest small.
        add(root / "game.bin", static_cast<int64_t>(300 * kMiB * scale), 1);
        for (int i = 0; i < 10; ++i)
            add(root / "Media" / fmt::format("movie{}.bik", i),
                static_cast<int64_t>(20 * kMiB * scale), 10 + i);
        for (int d = 0; d < 20; ++d)
            for (int i = 0; i < 100; ++i)
                add(root / fmt::format("Level{}", d) / fmt::format("part{:03}.dat", i),
                    512 + (i * 7919 + d * 104729) % (200 * 1024), 100 + d * 100 + i);
    } else {
        // One 1.5 GiB file, five of 100 MiB, 300 small ones across six folders.
        add(root / "game.bin", static_cast<int64_t>(1536 * kMiB * scale), 1);
        for (int i = 0; i < 5; ++i)
            add(root / "Media" / fmt::format("movie{}.bik", i),
                static_cast<int64_t>(100 * kMiB * scale), 10 + i);
        for (int d = 0; d < 6; ++d)
            for (int i = 0; i < 50; ++i)
                add(root / fmt::format("Level{}", d) / fmt::format("part{:03}.dat", i),
                    512 + (i * 7919 + d * 104729) % (64 * 1024), 100 + d * 50 + i);
    }
    return total;
}

// The partition image placed where a full disc of the second generation holds it, in a sparse
// file behind a made-up start of a video partition.
void MakeFullDisc(const fs::path& partition, const fs::path& out) {
    const int in = ::open(partition.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || fd < 0) throw std::runtime_error("cannot make " + out.string());
    const std::string video(4096, 'V');
    if (::pwrite(fd, video.data(), video.size(), 0) != static_cast<ssize_t>(video.size()))
        throw std::runtime_error("cannot write " + out.string());
    std::vector<char> buffer(8 << 20);
    int64_t at = kXgd2Partition;
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0; at += n) {
        if (::pwrite(fd, buffer.data(), static_cast<size_t>(n), at) != n)
            throw std::runtime_error("cannot write " + out.string());
    }
    ::close(in);
    ::close(fd);
}

struct Step {
    Step(std::string name, std::function<void()> prepare, std::vector<std::string> args,
         std::vector<fs::path> inputs, std::function<void()> after = {})
        : Name(std::move(name)),
          Prepare(std::move(prepare)),
          Args(std::move(args)),
          Inputs(std::move(inputs)),
          After(std::move(after)) {}

    std::string Name;
    std::function<void()> Prepare;  // outside the timing: clears the output
    std::vector<std::string> Args;
    std::vector<fs::path> Inputs;  // what a cold run must read from the disk
    std::function<void()> After;   // outside the timing
    std::vector<double> Seconds;
    long PeakKiB = 0;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path baseline, peer;
    fs::path base = fs::temp_directory_path();
    fs::path outBase;
    std::string tree = "large";
    int rounds = 5;
    double scale = 1.0;
    bool keep = false, cold = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool hasValue = i + 1 < argc;
        if (opt == "--keep") {
            keep = true;
        } else if (opt == "--cold") {
            cold = true;
        } else if (opt == "--cli" && hasValue) {
            cli = argv[++i];
        } else if (opt == "--baseline" && hasValue) {
            baseline = argv[++i];
        } else if (opt == "--peer" && hasValue) {
            peer = argv[++i];
        } else if (opt == "--dir" && hasValue) {
            base = argv[++i];
        } else if (opt == "--out" && hasValue) {
            outBase = argv[++i];
        } else if (opt == "--tree" && hasValue) {
            tree = argv[++i];
        } else if (opt == "--rounds" && hasValue) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (opt == "--scale" && hasValue) {
            scale = std::atof(argv[++i]);
        } else {
            fmt::print(stderr, "bench_PackBench: unknown option or missing value: {}\n", opt);
            return 2;
        }
    }
    if (tree != "large" && tree != "mixed" && tree != "small") {
        fmt::print(stderr, "bench_PackBench: --tree takes large, mixed or small\n");
        return 2;
    }
    if (peer.empty()) {
        fmt::print("no --peer given: repack is not compared with another tool's rewrite\n");
    } else if (::access(peer.c_str(), X_OK) != 0) {
        fmt::print("the peer tool {} is absent: repack is not compared with it\n", peer.string());
        peer.clear();
    }
    std::string pattern = (base / "xisopelta-pack-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    fs::path outWork = work / "out";
    if (!outBase.empty()) {
        std::string outPattern = (outBase / "xisopelta-pack-bench-out-XXXXXX").string();
        if (::mkdtemp(outPattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        outWork = outPattern;
    }
    const fs::path src = work / "src", partition = work / "partition.iso", full = work / "full.iso";
    auto cleanUp = [&] {
        if (keep) return;
        fs::remove_all(work);
        if (!outBase.empty()) fs::remove_all(outWork);
    };
    try {
        fs::create_directories(outWork);
        fmt::print("building the {} tree in {} ...\n", tree, work.string());
        const int64_t dataBytes = MakeTree(src, tree, scale);
        const double mib = static_cast<double>(dataBytes) / (1 << 20);
        if (!pelta::bench::RunTimed(
                 {cli.string(), "pack", "--quiet", src.string(), partition.string()})
                 .Ok())
            throw std::runtime_error("the first pack failed");
        MakeFullDisc(partition, full);
        fs::remove(partition);
        fmt::print(
            "tree: {:.1f} MiB in files, repacked from a full-disc image of {:.1f} MiB; {} "
            "rounds{}; outputs in {}\n",
            mib, static_cast<double>(fs::file_size(full)) / (1 << 20), rounds, cold ? ", cold" : "",
            outWork.string());

        const fs::path packed = outWork / "packed.iso", copy = outWork / "copy",
                       repacked = outWork / "repacked.iso", peerOut = outWork / "peer";
        std::vector<Step> steps;
        using Args = std::vector<std::string>;
        auto removeAll = [&] {
            for (const auto& e : fs::directory_iterator(outWork)) fs::remove_all(e.path());
        };
        using Paths = std::vector<fs::path>;
        steps.emplace_back("xisopelta-cli pack", removeAll,
                           Args{cli.string(), "pack", "--quiet", src.string(), packed.string()},
                           Paths{src});
        if (!baseline.empty())
            steps.emplace_back(
                "baseline pack", removeAll,
                Args{baseline.string(), "pack", "--quiet", src.string(), packed.string()},
                Paths{src});
        steps.emplace_back("cp -r", removeAll, Args{"cp", "-r", src.string(), copy.string()},
                           Paths{src});
        steps.emplace_back(
            "xisopelta-cli repack", removeAll,
            Args{cli.string(), "repack", "--quiet", full.string(), repacked.string()}, Paths{full});
        if (!baseline.empty())
            steps.emplace_back(
                "baseline repack", removeAll,
                Args{baseline.string(), "repack", "--quiet", full.string(), repacked.string()},
                Paths{full});
        if (!peer.empty()) {
            // The peer renames its input to NAME.old and writes NAME into the folder given.
            steps.emplace_back(
                "extract-xiso -r",
                [&] {
                    removeAll();
                    fs::create_directories(peerOut);
                },
                Args{peer.string(), "-q", "-r", "-d", peerOut.string(), full.string()}, Paths{full},
                [&] {
                    std::error_code ec;
                    if (fs::exists(full.string() + ".old", ec))
                        fs::rename(full.string() + ".old", full);
                    // It says it failed (a full disk, say) and still exits with 0: a run timed
                    // without its whole output would flatter it.
                    const auto made = fs::file_size(peerOut / full.filename(), ec);
                    if (ec || made < static_cast<uintmax_t>(dataBytes))
                        throw std::runtime_error("extract-xiso -r wrote no whole image");
                });
        }
        std::vector<double> loads;
        for (int r = 0; r < rounds; ++r) {
            loads.push_back(LoadAverage());
            std::string line = fmt::format("round {} (load {:.1f}):", r + 1, loads.back());
            for (const size_t k : pelta::bench::RoundOrder(steps.size(), r)) {
                Step& step = steps[k];
                step.Prepare();
                if (cold) DropCaches(step.Inputs);
                pelta::bench::SettleDisks();
                const Timed t = pelta::bench::RunTimed(step.Args);
                if (!t.Ok())
                    throw std::runtime_error(
                        fmt::format("{} failed (status {})", step.Name, t.Status));
                if (step.After) step.After();
                step.Seconds.push_back(t.Seconds);
                step.PeakKiB = std::max(step.PeakKiB, t.PeakKiB);
                line += fmt::format(" {} {:.3f} s;", step.Name, t.Seconds);
            }
            fmt::print("{}\n", line);
        }
        std::map<std::string, const Step*> byName;
        for (const Step& step : steps) {
            byName[step.Name] = &step;
            fmt::print("{:<22} median {:7.3f} s  {:8.1f} MiB/s  peak RSS {:6.1f} MiB\n", step.Name,
                       Median(step.Seconds), mib / Median(step.Seconds), step.PeakKiB / 1024.0);
        }
        // Time over time, per round: below 1 is faster.
        auto ratio = [&](const std::string& a, const std::string& b) {
            std::vector<double> each;
            const Step* x = byName.at(a);
            const Step* y = byName.at(b);
            for (size_t i = 0; i < x->Seconds.size(); ++i)
                each.push_back(x->Seconds[i] / y->Seconds[i]);
            return Median(each);
        };
        fmt::print("time ratios (median of rounds; below 1 is faster): pack / cp -r {:.2f}",
                   ratio("xisopelta-cli pack", "cp -r"));
        if (!baseline.empty())
            fmt::print(", pack / baseline {:.2f}, repack / baseline {:.2f}",
                       ratio("xisopelta-cli pack", "baseline pack"),
                       ratio("xisopelta-cli repack", "baseline repack"));
        if (!peer.empty())
            fmt::print(", repack / extract-xiso -r {:.2f}",
                       ratio("xisopelta-cli repack", "extract-xiso -r"));
        fmt::print(
            "\n(goals: pack / cp -r <= 1, repack / extract-xiso -r <= 0.9, peak RSS < "
            "64 MiB; load average {:.1f} to {:.1f})\n",
            *std::min_element(loads.begin(), loads.end()),
            *std::max_element(loads.begin(), loads.end()));
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_PackBench: {}\n", e.what());
        cleanUp();
        return 1;
    }
    cleanUp();
    return 0;
}
