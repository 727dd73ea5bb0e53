// Extraction speed and memory against cp -r, on an image of about 2 GiB built by the image
// writer. Run by hand; options in bench/README.md. Prints the throughput of `xisopelta-cli
// extract` and of `cp -r` of the same tree (page cache warm, best of N runs), their ratio, the
// peak resident memory of each, and the longest step between two event-loop pumps of an
// in-process extraction.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "BenchSupport.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"

namespace fs = std::filesystem;

using pelta::bench::ReadAllOnce;
using pelta::bench::WriteFile;

using pelta::bench::GapObserver;
using pelta::bench::RunTimed;
using pelta::bench::Timed;

namespace {

int64_t BuildTree(const fs::path& src, double scale) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    int64_t total = 0;
    fs::create_directories(src / "media");
    auto add = [&](const fs::path& p, int64_t size, uint32_t seed) {
        WriteFile(p, size, seed);
        total += size;
    };
    add(src / "big.bin", static_cast<int64_t>(1536 * kMiB * scale), 1);
    for (int i = 0; i < 5; ++i)
        add(src / "media" / fmt::format("movie{}.bik", i), static_cast<int64_t>(100 * kMiB * scale),
            10 + i);
    for (int d = 0; d < 6; ++d) {
        const fs::path folder = src / fmt::format("level{}", d);
        fs::create_directories(folder);
        for (int i = 0; i < 50; ++i)
            add(folder / fmt::format("part{:03}.dat", i),
                512 + (i * 7919 + d * 104729) % (64 * 1024), 100 + d * 50 + i);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path base = fs::temp_directory_path();
    int runs = 3;
    double scale = 1.0;
    bool keep = false;
    bool noSync = false;  // runs start with earlier writes still being flushed

    // An option left unread would send gigabytes to a folder not chosen: anything unknown or
    // malformed is an error.
    CLI::App app{"Extraction speed and memory of xisopelta-cli against cp -r"};
    app.add_option("--cli", cli, "The xisopelta-cli to run")->capture_default_str();
    app.add_option("--dir", base, "Folder for the tree, the image and both copies")
        ->check(CLI::ExistingDirectory)
        ->capture_default_str();
    app.add_option("--runs", runs, "Runs of each side (the best is kept)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--scale", scale, "Size of the tree relative to about 2 GiB")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--keep", keep, "Keep the work folder afterwards");
    app.add_flag("--no-sync", noSync, "Do not sync before each run");
    CLI11_PARSE(app, argc, argv);
    const bool syncFirst = !noSync;

    std::string pattern = (base / "xisopelta-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path src = work / "src", image = work / "image.iso", outCli = work / "out-cli",
                   outCp = work / "out-cp";

    fmt::print("building the tree and the image in {} ...\n", work.string());
    const int64_t total = BuildTree(src, scale);
    pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(src), image);
    ReadAllOnce(src);
    ReadAllOnce(image);
    fmt::print("tree: {:.1f} MiB in files; image: {:.1f} MiB\n",
               static_cast<double>(total) / (1 << 20),
               static_cast<double>(fs::file_size(image)) / (1 << 20));

    Timed bestCli{1e9, 0, 0}, bestCp{1e9, 0, 0};
    for (int r = 0; r < runs; ++r) {
        fs::remove_all(outCli);
        if (syncFirst) ::sync();  // each run starts without the previous run's writes pending
        const Timed c =
            RunTimed({cli.string(), "extract", "--quiet", "-C", outCli.string(), image.string()});
        if (!c.Ok()) {
            fmt::print(stderr, "xisopelta-cli failed (status {})\n", c.Status);
            return 1;
        }
        fs::remove_all(outCp);
        if (syncFirst) ::sync();
        const Timed p = RunTimed({"cp", "-r", src.string(), outCp.string()});
        if (c.Seconds < bestCli.Seconds) bestCli = c;
        if (p.Seconds < bestCp.Seconds) bestCp = p;
        bestCli.PeakKiB = std::max(bestCli.PeakKiB, c.PeakKiB);
        bestCp.PeakKiB = std::max(bestCp.PeakKiB, p.PeakKiB);
    }

    // The window's view: the longest stretch without a pump.
    fs::remove_all(outCli);
    if (syncFirst) ::sync();
    pelta::operations::Session session;
    GapObserver ui;
    pelta::operations::LoadImage(session, ui, image);
    ui.Restart();
    pelta::operations::RunOptions local;
    local.Destination = outCli;
    pelta::operations::RunExtraction(session, ui, local);

    const double mib = static_cast<double>(total) / (1 << 20);
    fmt::print("xisopelta-cli extract: {:7.3f} s  {:7.1f} MiB/s  peak RSS {:6.1f} MiB\n",
               bestCli.Seconds, mib / bestCli.Seconds, bestCli.PeakKiB / 1024.0);
    fmt::print("cp -r                : {:7.3f} s  {:7.1f} MiB/s  peak RSS {:6.1f} MiB\n",
               bestCp.Seconds, mib / bestCp.Seconds, bestCp.PeakKiB / 1024.0);
    fmt::print("ratio (cli / cp)     : {:.3f}   (goal >= 0.95; peak RSS goal < 64 MiB)\n",
               (mib / bestCli.Seconds) / (mib / bestCp.Seconds));
    fmt::print(
        "longest step between two pumps: {:.1f} ms over {} pumps (goal <= ~50 ms), during \"{}\"\n",
        ui.maxGap, ui.gaps.size(), ui.where);
    if (!keep) fs::remove_all(work);
    return 0;
}
