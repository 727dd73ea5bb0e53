// Extraction of one game from its xISO, its CCI and its CSO, in interleaved rounds (the order
// turning each round, a sync before every run), warm and cold, with the median of each and the
// median of the per-round speed ratios container / xISO; peak memory of every run.
//
//   bench_ContainerExtractBench [--dir WORK] [--out OUTDIR] [--runs N] [--scale F] [--level N]
//                               [--cli PATH]... [--no-cold] [--keep]
//
// With several --cli, each round runs every image with each of them in turn (to compare two
// builds interleaved); ratios are against the xISO with the same program in the same round.
// The tree: 8 files of 256 MiB and 2,000 files of 4 to 64 KiB (--scale F scales the large
// ones), their bytes a mix that compresses as a game's do: stretches of noise (video, audio,
// already compressed), of text-like data built from a vocabulary, and of zeros. Cold runs drop
// the page cache first (root only: writes 3 to /proc/sys/vm/drop_caches).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "BenchSupport.h"
#include "image/FileSource.h"
#include "pack/ContainerWriter.h"
#include "pack/ImageWriter.h"

namespace fs = std::filesystem;

using pelta::bench::Median;
using pelta::bench::ReadAllOnce;
using pelta::bench::RunTimed;

namespace {

class Bytes {
public:
    explicit Bytes(uint32_t seed) : m_x(seed * 2654435761u + 1) {
        for (std::string& word : m_words) {
            word.resize(2 + Next() % 9);
            for (char& c : word) c = static_cast<char>('a' + Next() % 26);
            word += ' ';
        }
    }

    // 64 KiB of one kind: noise (7 in 20), words (11 in 20) or zeros (2 in 20).
    void Chunk(std::vector<char>& out) {
        out.assign(size_t{64} << 10, '\0');
        const uint32_t kind = Next() % 20;
        if (kind < 7) {
            for (char& c : out) c = static_cast<char>(Next());
        } else if (kind < 18) {
            size_t at = 0;
            while (at < out.size()) {
                const std::string& word = m_words[Next() % m_words.size()];
                const size_t n = std::min(word.size(), out.size() - at);
                std::copy_n(word.begin(), n, out.begin() + static_cast<ptrdiff_t>(at));
                at += n;
            }
        }
    }

private:
    uint32_t Next() {
        m_x ^= m_x << 13;
        m_x ^= m_x >> 17;
        m_x ^= m_x << 5;
        return m_x;
    }

    uint32_t m_x;
    std::array<std::string, 128> m_words;
};

void WriteGameFile(const fs::path& path, int64_t size, uint32_t seed) {
    Bytes bytes(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk;
    for (int64_t done = 0; done < size;) {
        bytes.Chunk(chunk);
        const auto n =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - done));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += static_cast<int64_t>(n);
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int64_t BuildTree(const fs::path& src, double scale) {
    int64_t total = 0;
    fs::create_directories(src / "media");
    const auto large = static_cast<int64_t>(256.0 * (1 << 20) * scale);
    for (int i = 0; i < 8; ++i) {
        WriteGameFile(src / "media" / fmt::format("movie{}.bik", i), large, 11 + i);
        total += large;
    }
    for (int d = 0; d < 20; ++d) {
        const fs::path folder = src / fmt::format("data{:02}", d);
        fs::create_directories(folder);
        for (int i = 0; i < 100; ++i) {
            const int64_t size = 4096 + (i * 7919 + d * 104729) % (60 * 1024);
            WriteGameFile(folder / fmt::format("file{:03}.dat", i), size, 1000 + d * 100 + i);
            total += size;
        }
    }
    return total;
}

void DropCaches() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    if (!drop) throw std::runtime_error("cannot drop the page cache (run as root, or --no-cold)");
}

struct Side {
    std::string Name;
    fs::path Cli;
    fs::path Image;
    std::vector<double> Seconds;
    std::vector<double> Ratio;  // speed against the xISO's in the same round
    long PeakKiB = 0;
};

// sides holds, for each program, its xISO first and then the containers.
void Rounds(std::vector<Side>& sides, size_t perCli, const fs::path& out, int runs, bool cold) {
    for (Side& side : sides) {
        side.Seconds.clear();
        side.Ratio.clear();
    }
    for (int r = 0; r < runs; ++r) {
        std::vector<double> round(sides.size());
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t s = (k + static_cast<size_t>(r)) % sides.size();
            Side& side = sides[s];
            fs::remove_all(out);
            if (cold) {
                DropCaches();
            } else {
                ReadAllOnce(side.Image);
                ::sync();
            }
            const pelta::bench::Timed t = RunTimed(
                {side.Cli.string(), "extract", "--quiet", "-C", out.string(), side.Image.string()});
            if (!t.Ok()) throw std::runtime_error("extract of " + side.Image.string() + " failed");
            round[s] = t.Seconds;
            side.Seconds.push_back(t.Seconds);
            side.PeakKiB = std::max(side.PeakKiB, t.PeakKiB);
        }
        for (size_t s = 0; s < sides.size(); ++s)
            sides[s].Ratio.push_back(round[s / perCli * perCli] / round[s]);
    }
    fmt::print("{} ({} rounds, medians):\n", cold ? "cold" : "warm", runs);
    for (size_t s = 0; s < sides.size(); ++s) {
        const Side& side = sides[s];
        if (s % perCli == 0) fmt::print(" {}\n", side.Cli.string());
        fmt::print(
            "  {:<4} {:.3f} s  speed / xISO {:.2f}  (rounds {:.2f} to {:.2f})  peak {:.1f} "
            "MiB\n",
            side.Name, Median(side.Seconds), Median(side.Ratio),
            *std::min_element(side.Ratio.begin(), side.Ratio.end()),
            *std::max_element(side.Ratio.begin(), side.Ratio.end()),
            static_cast<double>(side.PeakKiB) / 1024.0);
    }
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Extraction from xISO, CCI and CSO, interleaved, medians, warm and cold");
    std::vector<fs::path> clis;
    fs::path base = fs::temp_directory_path();
    fs::path outBase;
    int runs = 5;
    double scale = 1.0;
    int level = pelta::pack::kDefaultLevel;
    bool noCold = false, keep = false;
    app.add_option("--cli", clis, "an xisopelta-cli to time (again for each more)");
    app.add_option("--dir", base, "folder for the tree and the images");
    app.add_option("--out", outBase, "folder for the extractions (default: --dir)");
    app.add_option("--runs", runs, "rounds")->check(CLI::PositiveNumber);
    app.add_option("--scale", scale, "size factor of the large files")->check(CLI::PositiveNumber);
    app.add_option("--level", level, "LZ4 level of the compressed images")
        ->check(CLI::Range(0, pelta::pack::kHighestLevel));
    app.add_flag("--no-cold", noCold, "warm runs only (cold ones need root)");
    app.add_flag("--keep", keep, "keep the work folder (the images are reused by nothing)");
    CLI11_PARSE(app, argc, argv);
    if (clis.empty())
        clis.push_back(fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" /
                       "xisopelta-cli");

    std::string pattern = (base / "xisopelta-containers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path out = (outBase.empty() ? work : outBase) / "xisopelta-containers-out";
    try {
        const fs::path src = work / "src";
        const int64_t total = BuildTree(src, scale);
        const std::array<const char*, 3> names{"xiso", "cci", "cso"};
        const std::array<const char*, 3> files{"game.iso", "game.cci", "game.cso"};
        std::vector<Side> sides(names.size() * clis.size());
        for (size_t s = 0; s < sides.size(); ++s) {
            sides[s].Name = names[s % names.size()];
            sides[s].Cli = clis[s / names.size()];
            sides[s].Image = work / files[s % names.size()];
        }
        pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(src), sides[0].Image);
        fs::remove_all(src);
        for (size_t s = 1; s < names.size(); ++s) {
            const auto plain = pelta::image::FileSource::Open(sides[0].Image);
            pelta::pack::ContainerOptions options;
            options.Format =
                s == 1 ? pelta::pack::ContainerFormat::Cci : pelta::pack::ContainerFormat::Cso;
            options.Level = level;
            options.Threads = 6;
            pelta::pack::WriteContainer(*plain, sides[s].Image, options);
        }
        const auto iso = static_cast<double>(fs::file_size(sides[0].Image));
        fmt::print(
            "{:.1f} MiB in files; xISO {:.1f} MiB, CCI {:.2f} of it, CSO {:.2f}, LZ4 level "
            "{}; in {}, output to {}; load average {}\n",
            static_cast<double>(total) / (1 << 20), iso / (1 << 20),
            static_cast<double>(fs::file_size(sides[1].Image)) / iso,
            static_cast<double>(fs::file_size(sides[2].Image)) / iso, level, work.string(),
            out.string(), LoadAverage());
        Rounds(sides, names.size(), out, runs, false);
        fmt::print("load average {}\n", LoadAverage());
        if (!noCold) {
            Rounds(sides, names.size(), out, runs, true);
            fmt::print("load average {}\n", LoadAverage());
        }
        fs::remove_all(out);
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    if (!keep) fs::remove_all(work);
    return 0;
}
