// Extraction against `cp -r` and `tar -x` of the same tree, in interleaved rounds (the order
// turning each round, a sync before every run), with the median of each and the median of the
// per-round ratios; then the longest step between two event-loop pumps of an in-process extraction,
// optionally while a concurrent `dd` keeps the output disk busy.
//
//   bench_ExtractPairsBench --tree small|large [--dir WORK] [--out OUTDIR] [--runs N]
//                           [--cli PATH] [--load] [--cold] [--keep]
//
// small: 20,000 files of 1 to 8 KiB in 100 folders. large: 10 files, 2 GiB in all (--scale F
// shrinks it). WORK holds the source tree and the image; OUTDIR (default WORK) receives the
// extractions, so the image and the output can lie on different file systems (e.g. WORK on
// disk, OUTDIR on /dev/shm). --load runs `dd oflag=direct` on OUTDIR's disk meanwhile; --cold
// drops the image from the page cache first, so the in-process copy reads from that busy disk.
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Extraction against cp -r and tar -x, interleaved, medians");
    std::string tree = "small";
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path base = fs::temp_directory_path();
    fs::path outBase;
    int runs = 7;
    double scale = 1.0;
    bool load = false, cold = false, keep = false;
    app.add_option("--tree", tree, "small or large")->check(CLI::IsMember({"small", "large"}));
    app.add_option("--cli", cli, "the xisopelta-cli to time");
    app.add_option("--dir", base, "folder for the source tree and the image");
    app.add_option("--out", outBase, "folder for the extractions (default: --dir)");
    app.add_option("--runs", runs, "rounds")->check(CLI::PositiveNumber);
    app.add_option("--scale", scale, "size factor of the large tree");
    app.add_flag("--load", load, "run dd on the output disk during the in-process extraction");
    app.add_flag("--cold", cold, "read the image from the disk in the in-process extraction");
    app.add_flag("--keep", keep, "keep the work folders");
    CLI11_PARSE(app, argc, argv);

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
    const fs::path src = work / "src", image = work / "image.iso", tarball = work / "src.tar";
    const fs::path outOurs = outWork / "out-ours", outCp = outWork / "out-cp",
                   outTar = outWork / "out-tar";
    try {
        const int64_t total = tree == "small" ? BuildSmall(src) : BuildLarge(src, scale);
        pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(src), image);
        RunSeconds({"tar", "-cf", tarball.string(), "-C", src.string(), "."});
        ReadAllOnce(src);
        ReadAllOnce(image);
        ReadAllOnce(tarball);
        fmt::print("tree {}: {:.1f} MiB in files; image and output in {} and {}\n", tree,
                   static_cast<double>(total) / (1 << 20), work.string(), outWork.string());

        std::vector<double> ours, cp, tar, vsCp, vsTar;
        // Each run starts on a written-back disk, and the order turns every round, so no tool
        // pays for the write-back of the one before it.
        const std::vector<std::pair<std::vector<double>*, std::vector<std::string>>> tools{
            {&ours, {cli.string(), "extract", "--quiet", "-C", outOurs.string(), image.string()}},
            {&cp, {"cp", "-r", src.string(), outCp.string()}},
            {&tar, {"tar", "-xf", tarball.string(), "-C", outTar.string()}},
        };
        for (int r = 0; r < runs; ++r) {
            for (const fs::path& p : {outOurs, outCp, outTar}) fs::remove_all(p);
            fs::create_directories(outTar);
            for (size_t t = 0; t < tools.size(); ++t) {
                const auto& [times, command] = tools[(t + static_cast<size_t>(r)) % tools.size()];
                ::sync();
                times->push_back(RunSeconds(command));
            }
            vsCp.push_back(ours.back() / cp.back());
            vsTar.push_back(ours.back() / tar.back());
        }
        fmt::print("{} rounds, medians: ours {:.3f} s, cp -r {:.3f} s, tar -x {:.3f} s\n", runs,
                   Median(ours), Median(cp), Median(tar));
        fmt::print("ratio ours/cp (median of rounds) {:.2f}, ours/tar {:.2f}\n", Median(vsCp),
                   Median(vsTar));

        // The window's view: the longest stretch without a pump.
        for (const fs::path& p : {outOurs, outCp, outTar}) fs::remove_all(p);
        ::sync();
        if (cold) {
            const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        }
        pid_t dd = -1;
        if (load) {
            dd = Spawn({"dd", "if=/dev/zero", "of=" + (outWork / "dd.load").string(), "bs=4M",
                        "count=4096", "oflag=direct"});
            ::usleep(500'000);
        }
        pelta::operations::Session session;
        GapObserver ui;
        pelta::operations::LoadImage(session, ui, image);
        ui.Restart();
        const auto start = Clock::now();
        pelta::operations::RunOptions local;
        local.Destination = outOurs;
        pelta::operations::RunExtraction(session, ui, local);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (dd > 0) {
            ::kill(dd, SIGTERM);
            ::waitpid(dd, nullptr, 0);
            fs::remove(outWork / "dd.load");
        }
        std::vector<double> gaps = ui.gaps;
        std::sort(gaps.begin(), gaps.end());
        const double p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
        const auto over50 =
            std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 50; });
        fmt::print(
            "in-process{}{}: {:.3f} s; longest step between two pumps {:.1f} ms (99th percentile "
            "{:.2f} ms, {} pumps, {} over 50 ms) during \"{}\", after pump {}\n",
            cold ? ", image read from the disk" : "", load ? ", dd loading the disk" : "", seconds,
            ui.maxGap, p99, gaps.size(), over50, ui.where, ui.whereStep);
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    if (!keep) {
        fs::remove_all(work);
        if (outWork != work) fs::remove_all(outWork);
    }
    return 0;
}
