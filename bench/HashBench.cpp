// `xisopelta-cli hash` (CRC32, MD5 and SHA-1 of the file and of its game partition) against
// `sha1sum` alone on the same file, cold (the file dropped from the page cache before each
// run; with --drop-caches, as root, every cache) and warm, in interleaved pairs whose order
// turns every round; then the digest pass in process on one thread and side by side. Prints
// the medians and the median of the rounds' speed ratios.
//   bench_HashBench [--cli PATH] [--dir FOLDER] [--gib N] [--runs N] [--drop-caches] [--keep]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "BenchSupport.h"
#include "image/FileSource.h"
#include "operations/DigestPass.h"

namespace fs = std::filesystem;
using pelta::bench::Median;
using pelta::bench::ReadAllOnce;
using pelta::bench::RunTimed;
using pelta::bench::Timed;

namespace {

// Out of the page cache: the file's pages (written back first), or with everything, every
// cache of the machine.
void DropFromCache(const fs::path& file, bool everything) {
    ::sync();
    if (everything) {
        std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
        return;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double Run(const std::vector<std::string>& command) {
    const Timed t = RunTimed(command);
    if (!t.Ok()) {
        fmt::print(stderr, "failed: {}\n", command[0]);
        std::exit(1);
    }
    return t.Seconds;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("hash against sha1sum, cold and warm, interleaved, medians");
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path base = fs::temp_directory_path();
    double gib = 4.0;
    int runs = 5;
    bool dropCaches = false, keep = false;
    app.add_option("--cli", cli, "the xisopelta-cli to time");
    app.add_option("--dir", base, "folder for the file")->check(CLI::ExistingDirectory);
    app.add_option("--gib", gib, "the file's size in GiB")->check(CLI::PositiveNumber);
    app.add_option("--runs", runs, "rounds")->check(CLI::PositiveNumber);
    app.add_flag("--drop-caches", dropCaches, "cold runs drop every cache (root only)");
    app.add_flag("--keep", keep, "keep the file");
    CLI11_PARSE(app, argc, argv);
    if (dropCaches && ::geteuid() != 0) {
        fmt::print(stderr, "--drop-caches needs root\n");
        return 2;
    }

    const fs::path file = base / "xisopelta-hashbench.bin";
    pelta::bench::WriteFile(file, static_cast<int64_t>(gib * (1 << 30)), 11);
    const double bytes = static_cast<double>(fs::file_size(file));
    fmt::print("{:.2f} GiB in {}; load before: {}\n", bytes / (1 << 30), file.string(),
               LoadAverage());

    const std::vector<std::string> ours{cli.string(), "hash", file.string()};
    const std::vector<std::string> sha1sum{"sha1sum", file.string()};
    for (const bool cold : {true, false}) {
        std::vector<double> oursTimes, sha1Times, ratio;
        if (!cold) ReadAllOnce(file);
        for (int r = 0; r < runs; ++r) {
            double o = 0, s = 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool oursNow = (turn + r) % 2 == 0;
                if (cold) DropFromCache(file, dropCaches);
                (oursNow ? o : s) = Run(oursNow ? ours : sha1sum);
            }
            oursTimes.push_back(o);
            sha1Times.push_back(s);
            ratio.push_back(s / o);  // our speed over sha1sum's
        }
        const double mib = bytes / (1 << 20);
        fmt::print(
            "{}: {} rounds, medians: hash {:.2f} s ({:.0f} MiB/s), sha1sum {:.2f} s ({:.0f} "
            "MiB/s); speed hash/sha1sum (median of rounds) {:.2f}\n",
            cold ? "cold" : "warm", runs, Median(oursTimes), mib / Median(oursTimes),
            Median(sha1Times), mib / Median(sha1Times), Median(ratio));
    }
    // In process, warm: the three digests on one thread against side by side.
    std::vector<double> one, side;
    for (int r = 0; r < runs; ++r) {
        for (const auto threads : {pelta::operations::DigestThreads::One,
                                   pelta::operations::DigestThreads::SideBySide}) {
            const auto source = pelta::image::FileSource::Open(file);
            pelta::operations::DigestOptions options;
            options.Threads = threads;
            const auto start = std::chrono::steady_clock::now();
            pelta::operations::DigestPass(*source, {0, source->Size(), 0}, options);
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (threads == pelta::operations::DigestThreads::One ? one : side).push_back(took);
        }
    }
    fmt::print("warm, in process: one thread {:.2f} s, side by side {:.2f} s (medians)\n",
               Median(one), Median(side));
    fmt::print("load after: {}\n", LoadAverage());
    if (!keep) fs::remove(file);
    return 0;
}
