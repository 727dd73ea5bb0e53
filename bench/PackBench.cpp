// Pack and repack speed and memory against cp -r of the same tree (about 2 GiB: one 1.5 GiB
// file, five of 100 MiB, 300 small ones). Run by hand:
//   bench_PackBench [--cli PATH] [--dir FOLDER] [--rounds N] [--scale F] [--keep]
// Each round runs `xisopelta-cli pack`, `cp -r` and `xisopelta-cli repack` once, in an order
// that turns with the round, each after a sync so that no run pays for another's writes. Prints
// every figure's median, the median of the per-round ratios, and the peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "BenchSupport.h"

namespace fs = std::filesystem;

using pelta::bench::Median;
using pelta::bench::Timed;
using pelta::bench::WriteFile;

namespace {

int64_t MakeTree(const fs::path& root, double scale) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    int64_t total = 0;
    auto add = [&](const fs::path& p, int64_t size, uint32_t seed) {
        fs::create_directories(p.parent_path());
        WriteFile(p, size, seed);
        total += size;
    };
    add(root / "game.bin", static_cast<int64_t>(1536 * kMiB * scale), 1);
    for (int i = 0; i < 5; ++i)
        add(root / "Media" / fmt::format("movie{}.bik", i),
            static_cast<int64_t>(100 * kMiB * scale), 10 + i);
    for (int d = 0; d < 6; ++d) {
        for (int i = 0; i < 50; ++i)
            add(root / fmt::format("Level{}", d) / fmt::format("part{:03}.dat", i),
                512 + (i * 7919 + d * 104729) % (64 * 1024), 100 + d * 50 + i);
    }
    return total;
}

// One run after a sync, so that it pays for no other run's writes; a failed run ends the bench.
Timed Time(const std::vector<std::string>& args) {
    ::sync();
    const Timed t = pelta::bench::RunTimed(args);
    if (!t.Ok()) throw std::runtime_error(fmt::format("{} failed (status {})", args[0], t.Status));
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path base = fs::temp_directory_path();
    int rounds = 5;
    double scale = 1.0;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool hasValue = i + 1 < argc;
        if (opt == "--keep") {
            keep = true;
        } else if (opt == "--cli" && hasValue) {
            cli = argv[++i];
        } else if (opt == "--dir" && hasValue) {
            base = argv[++i];
        } else if (opt == "--rounds" && hasValue) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (opt == "--scale" && hasValue) {
            scale = std::atof(argv[++i]);
        }
    }
    std::string pattern = (base / "xisopelta-pack-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path src = work / "src", source = work / "source.iso", packed = work / "packed.iso",
                   repacked = work / "repacked.iso", copy = work / "copy";
    try {
        fmt::print("building the tree in {} ...\n", work.string());
        const double mib = static_cast<double>(MakeTree(src, scale)) / (1 << 20);
        Time({cli.string(), "pack", "--quiet", src.string(), source.string()});
        fmt::print("tree: {:.1f} MiB in files; {} rounds\n", mib, rounds);

        std::vector<double> pack, cp, repack, packRatio, repackRatio;
        long packPeak = 0, cpPeak = 0, repackPeak = 0;
        for (int r = 0; r < rounds; ++r) {
            Timed p, c, q;
            auto runPack = [&] {
                fs::remove(packed);
                p = Time({cli.string(), "pack", "--quiet", src.string(), packed.string()});
            };
            auto runCp = [&] {
                fs::remove_all(copy);
                c = Time({"cp", "-r", src.string(), copy.string()});
            };
            auto runRepack = [&] {
                fs::remove(repacked);
                q = Time({cli.string(), "repack", "--quiet", source.string(), repacked.string()});
            };
            // The order turns each round, so that no side always runs first (or last).
            switch (r % 3) {
                case 0:
                    runPack(), runCp(), runRepack();
                    break;
                case 1:
                    runCp(), runRepack(), runPack();
                    break;
                default:
                    runRepack(), runPack(), runCp();
            }
            pack.push_back(p.Seconds), cp.push_back(c.Seconds), repack.push_back(q.Seconds);
            packRatio.push_back(c.Seconds / p.Seconds);
            repackRatio.push_back(c.Seconds / q.Seconds);
            packPeak = std::max(packPeak, p.PeakKiB), cpPeak = std::max(cpPeak, c.PeakKiB);
            repackPeak = std::max(repackPeak, q.PeakKiB);
            fmt::print("round {}: pack {:.3f} s, cp -r {:.3f} s, repack {:.3f} s\n", r + 1,
                       p.Seconds, c.Seconds, q.Seconds);
        }
        auto line = [&](const char* name, const std::vector<double>& s, long peak) {
            fmt::print("{:<22} median {:7.3f} s  {:7.1f} MiB/s  peak RSS {:6.1f} MiB\n", name,
                       Median(s), mib / Median(s), peak / 1024.0);
        };
        line("xisopelta-cli pack", pack, packPeak);
        line("cp -r", cp, cpPeak);
        line("xisopelta-cli repack", repack, repackPeak);
        fmt::print(
            "speed ratio to cp -r (median of rounds): pack {:.2f}, repack {:.2f}  (goal >= 1; "
            "peak RSS goal < 64 MiB)\n",
            Median(packRatio), Median(repackRatio));
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_PackBench: {}\n", e.what());
        if (!keep) fs::remove_all(work);
        return 1;
    }
    if (!keep) fs::remove_all(work);
    return 0;
}
