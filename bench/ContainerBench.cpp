// Repack into a compressed image against single-threaded compression at the same level: the
// same xISO's bytes through `lz4 -LEVEL` (one thread) and through `xisopelta-cli repack --format
// cci` (all cores), in interleaved rounds on a warm page cache. Run by hand:
//   bench_ContainerBench [--cli PATH] [--dir FOLDER] [--gib N] [--rounds N] [--level L]
//                        [--format cci|cso] [--keep]
// The image (N GiB, default 4) holds what a game holds, by share of bytes: incompressible media,
// text-like data, structured records, mostly empty files and many small ones. Also prints the
// size the image would take with every 2048-byte block compressed alone at that level (LZ4 HC,
// stored as it is when it does not shrink), computed here, and how far ours is from it.
#include <lz4.h>
#include <lz4hc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "BenchSupport.h"
#include "image/FileSource.h"

namespace fs = std::filesystem;

using pelta::bench::LoadAverage;
using pelta::bench::Median;
using pelta::bench::Timed;

namespace {

// Wide as int64_t so that products such as 256 * kMiB, and totals of several GiB, do not overflow
// int.
constexpr int64_t kMiB = int64_t{1} << 20;

// Xorshift generator: each number is the new state itself, so equal seeds give equal sequences.
// State must not be 0, since shifts and xors of 0 would give 0 forever.
struct Random {
    uint64_t State;
    uint64_t Next() {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return State;
    }
};

// MakeTree casts 0 to 3 to this type for the small files, so a fifth kind would not appear among
// them until its modulus changes too.
enum class Kind { Media, Text, Records, Sparse };

// size bytes of one kind at path, the same for the same seed.
void WriteKind(const fs::path& path, int64_t size, Kind kind, uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path.string());
    // The + 1 turns seed 0 into state 1; a state of 0 would make the generator stick at zeros.
    Random random{seed * 0x9E3779B97F4A7C15ull + 1};
    std::vector<std::string> words;
    // 4,000 words of 2 to 10 letters, drawn whatever the kind. Every later byte depends on how
    // many numbers were drawn here, so changing the count or the lengths changes the files of all
    // four kinds.
    for (int i = 0; i < 4000; ++i) {
        std::string word;
        const int length = 2 + static_cast<int>(random.Next() % 9);
        for (int k = 0; k < length; ++k) word += static_cast<char>('a' + random.Next() % 26);
        words.push_back(word);
    }
    // One record lives across all blocks of the file and is altered a little before each copy, so
    // neighbours stay nearly equal and compress against each other.
    std::string record(96, '\0');
    for (char& c : record) c = static_cast<char>(random.Next());
    std::vector<char> block(kMiB);
    for (int64_t done = 0; done < size;) {
        size_t at = 0;
        switch (kind) {
            case Kind::Media:
                // 1 MiB is a multiple of 8, so these steps fill the block with no tail left over.
                for (; at + 8 <= block.size(); at += 8) {
                    const uint64_t v = random.Next();
                    std::memcpy(&block[at], &v, 8);
                }
                break;
            case Kind::Text:
                while (at < block.size()) {
                    const std::string& w = words[random.Next() % words.size()];
                    // Both bounds are needed: the last word of a block is cut where the block
                    // ends, and the separator is then left out.
                    for (size_t k = 0; k < w.size() && at < block.size(); ++k) block[at++] = w[k];
                    if (at < block.size()) block[at++] = random.Next() % 12 == 0 ? '\n' : ' ';
                }
                break;
            case Kind::Records:
                while (at < block.size()) {
                    // At most six of the 96 bytes change per copy (positions may repeat), and the
                    // changes add up, so records far apart differ more than neighbours.
                    for (int k = 0; k < 6; ++k)
                        record[random.Next() % record.size()] = static_cast<char>(random.Next());
                    for (size_t k = 0; k < record.size() && at < block.size(); ++k)
                        block[at++] = record[k];
                }
                break;
            case Kind::Sparse:
                // Cleared for each block, or the bytes scattered into the previous one would stay
                // and the file would grow denser. At most 64 bytes per MiB end up nonzero.
                std::fill(block.begin(), block.end(), '\0');
                for (int k = 0; k < 64; ++k)
                    block[random.Next() % block.size()] = static_cast<char>(random.Next());
                break;
        }
        // A whole block is generated even when less is needed: a file of 4,096 bytes writes just
        // the start of its 1 MiB.
        const auto n = static_cast<size_t>(std::min<int64_t>(kMiB, size - done));
        if (std::fwrite(block.data(), 1, n, f) != n)
            throw std::runtime_error("cannot write " + path.string());
        done += static_cast<int64_t>(n);
    }
    std::fclose(f);
}

// A game-like tree of about total bytes: 45% media, 20% text, 20% records, 10% mostly empty,
// 5% in small files of every kind.
void MakeTree(const fs::path& root, int64_t total) {
    const int64_t big = 256 * kMiB;
    auto spread = [&](const std::string& folder, const std::string& stem, double share, Kind kind,
                      uint64_t seed) {
        // With a total of 4 GiB, a share of 0.45 is 1843.2 MiB: seven files of 256 MiB and a last
        // one of 51.2 MiB.
        int64_t left = static_cast<int64_t>(static_cast<double>(total) * share);
        for (int i = 0; left > 0; ++i) {
            const int64_t size = std::min(left, big);
            WriteKind(root / folder / fmt::format("{}{}.bin", stem, i), size, kind, seed + i);
            left -= size;
        }
    };
    // The seed bases lie apart because spread adds the file's index: files of one group differ,
    // and groups share no seed while they stay below about a hundred files each.
    spread("Media", "movie", 0.45, Kind::Media, 1);
    spread("Data", "strings", 0.20, Kind::Text, 100);
    spread("Data", "models", 0.20, Kind::Records, 200);
    spread("Data", "level", 0.10, Kind::Sparse, 300);
    const int64_t small = static_cast<int64_t>(static_cast<double>(total) * 0.05);
    int64_t made = 0;
    // Stops at the first file that reaches the share, so it overshoots by less than one file.
    // Sizes run from 4,096 to 528,383 bytes (file 0 has 4,096, file 1 has 12,015); at 4 GiB in
    // total that makes about 800 files, 500 to a folder.
    for (int i = 0; made < small; ++i) {
        const int64_t size = 4096 + (i * 7919) % (512 * 1024);
        WriteKind(root / fmt::format("Files{}", i / 500) / fmt::format("f{:05}.dat", i), size,
                  static_cast<Kind>(i % 4), 1000 + static_cast<uint64_t>(i));
        made += size;
    }
}

// The bytes of the image with each 2048-byte block compressed alone (stored as it is where it
// does not shrink), on every core.
int64_t PerBlockSize(const fs::path& image, int level) {
    auto source = pelta::image::FileSource::Open(image);
    // Rounded up so that a partial last block counts: 5,000 bytes make 3 blocks.
    const int64_t blocks = (source->Size() + 2047) / 2048;
    std::atomic<int64_t> next{0}, total{0};
    auto work = [&] {
        // Each thread has its own buffers and compressor state, reused for all its blocks; only
        // source, next and total are shared.
        std::vector<std::byte> plain(2048 * 512);
        std::vector<char> packed(2048);
        std::vector<char> state(static_cast<size_t>(LZ4_sizeofStateHC()));
        for (;;) {
            // Claims 512 blocks (1 MiB) at a time, so no two threads take the same range. next may
            // run past blocks by one claim per thread, which the test below absorbs.
            const int64_t first = next.fetch_add(512);
            if (first >= blocks) return;
            const size_t got = source->ReadAt(first * 2048, plain);
            int64_t sum = 0;
            // Bounded by what was read, not by the buffer, which still holds older data after a
            // short read at the end of the image.
            for (size_t at = 0; at < got; at += 2048) {
                const int size = static_cast<int>(std::min<size_t>(2048, got - at));
                // The room given is one byte less than the input, so LZ4 returns 0 for a block
                // that would not shrink, and the next line counts it at its plain size. A full
                // block must fit in 2,047 bytes to count as compressed.
                const int n = LZ4_compress_HC_extStateHC(
                    state.data(), reinterpret_cast<const char*>(plain.data() + at), packed.data(),
                    size, size - 1, level);
                sum += n > 0 ? n : size;
            }
            total += sum;
        }
    };
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the count is unknown; at least one thread must run,
    // or the total would stay 0.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        threads.emplace_back(work);
    // The threads use this function's locals by reference, so all must end before total is read
    // and the function returns.
    for (std::thread& t : threads) t.join();
    return total;
}

// For game.cci that is not there, adds up game.1.cci, game.2.cci and so on to the first number
// missing; gives 0 when there are none.
int64_t SizeOfSet(const fs::path& first) {
    // One file, or first.1.ext, first.2.ext, ... when the set was split.
    if (fs::exists(first)) return static_cast<int64_t>(fs::file_size(first));
    int64_t sum = 0;
    const fs::path stem = first.parent_path() / first.stem();
    for (int i = 1;; ++i) {
        const fs::path slice = stem.string() + fmt::format(".{}", i) + first.extension().string();
        if (!fs::exists(slice)) return sum;
        sum += static_cast<int64_t>(fs::file_size(slice));
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path base = fs::temp_directory_path();
    double gib = 4.0;
    int rounds = 3;
    int level = 12;
    std::string format = "cci";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // An option that needs a value but comes last matches no branch below and ends in the
        // error.
        const bool hasValue = i + 1 < argc;
        if (opt == "--keep") {
            keep = true;
        } else if (opt == "--cli" && hasValue) {
            cli = argv[++i];
        } else if (opt == "--dir" && hasValue) {
            base = argv[++i];
        } else if (opt == "--gib" && hasValue) {
            gib = std::atof(argv[++i]);
        } else if (opt == "--rounds" && hasValue) {
            // At least one round, since the medians, minima and maxima at the end need a value.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (opt == "--level" && hasValue) {
            level = std::atoi(argv[++i]);
        } else if (opt == "--format" && hasValue) {
            format = argv[++i];
        } else {
            fmt::print(stderr, "bench_ContainerBench: unknown option or missing value: {}\n", opt);
            return 2;
        }
    }
    // atoi and atof give 0 for text that is no number, so such a --level or --gib is refused here
    // too, before anything is created on disk.
    if (level < 1 || level > 12 || (format != "cci" && format != "cso") || gib <= 0) {
        fmt::print(stderr, "bench_ContainerBench: --level 1 to 12, --format cci or cso\n");
        return 2;
    }
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
    std::string pattern = (base / "xisopelta-container-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path tree = work / "tree", image = work / "game.iso", lz4 = work / "game.iso.lz4",
                   ours = work / ("game." + format);
    try {
        fmt::print("building a tree of {:.1f} GiB in {} ...\n", gib, work.string());
        MakeTree(tree, static_cast<int64_t>(gib * 1024 * kMiB));
        if (!pelta::bench::RunTimed(
                 {cli.string(), "pack", "--quiet", tree.string(), image.string()})
                 .Ok())
            throw std::runtime_error("pack failed");
        // From here on only the image is read; dropping the tree frees its space before the
        // outputs are written.
        fs::remove_all(tree);
        const auto imageBytes = static_cast<double>(fs::file_size(image));
        const int64_t perBlock = PerBlockSize(image, level);
        pelta::bench::ReadAllOnce(image);
        fmt::print(
            "image: {:.0f} MiB; every block compressed alone at level {}: {:.0f} MiB "
            "({:.1f}%); {} rounds, {} cores\n",
            imageBytes / kMiB, level, static_cast<double>(perBlock) / kMiB,
            100.0 * static_cast<double>(perBlock) / imageBytes, rounds,
            std::thread::hardware_concurrency());

        std::vector<double> lz4Seconds, oursSeconds, speedRatio;
        long lz4Peak = 0, oursPeak = 0;
        int64_t lz4Bytes = 0, oursBytes = 0;
        std::vector<double> loads;
        const std::string levelFlag = fmt::format("-{}", level);
        for (int r = 0; r < rounds; ++r) {
            // Taken before the round's two runs, so from the second round on it still reflects the
            // work of the round before.
            loads.push_back(LoadAverage());
            Timed a, b;
            auto runLz4 = [&] {
                fs::remove(lz4);
                a = pelta::bench::RunTimed(
                    {"lz4", levelFlag, "-q", "-f", image.string(), lz4.string()});
                // Throws when lz4 left no file, for instance because it is not installed, so that
                // case ends in the catch below before the check of the exit status.
                lz4Bytes = static_cast<int64_t>(fs::file_size(lz4));
                fs::remove(lz4);
            };
            auto runOurs = [&] {
                b = pelta::bench::RunTimed({cli.string(), "repack", "--quiet", "--force",
                                            "--format", format, "--level", std::to_string(level),
                                            image.string(), ours.string()});
                oursBytes = SizeOfSet(ours);
            };
            // Even rounds start with lz4 and odd ones with ours, so neither always runs in the
            // wake of the other.
            if (r % 2 == 0) {
                runLz4(), runOurs();
            } else {
                runOurs(), runLz4();
            }
            if (!a.Ok() || !b.Ok()) throw std::runtime_error("a run failed");
            lz4Seconds.push_back(a.Seconds), oursSeconds.push_back(b.Seconds);
            // The ratio is taken within a round, where both runs met similar conditions: 40 s
            // against 10 s gives 4.0. The summary prints the median of these, not the ratio of the
            // two medians.
            speedRatio.push_back(a.Seconds / b.Seconds);
            lz4Peak = std::max(lz4Peak, a.PeakKiB), oursPeak = std::max(oursPeak, b.PeakKiB);
            fmt::print("round {} (load {:.1f}): lz4 {} {:.2f} s, repack --format {} {:.2f} s\n",
                       r + 1, loads.back(), levelFlag, a.Seconds, format, b.Seconds);
        }
        // Throughput counts bytes of the image read, not of output written: 4,096 MiB in 16 s is
        // 256 MiB/s.
        fmt::print(
            "lz4 {} (one thread)      median {:7.2f} s  {:7.1f} MiB/s  {:.0f} MiB  peak RSS "
            "{:.1f} MiB\n",
            levelFlag, Median(lz4Seconds), imageBytes / kMiB / Median(lz4Seconds),
            static_cast<double>(lz4Bytes) / kMiB, lz4Peak / 1024.0);
        fmt::print(
            "repack --format {}        median {:7.2f} s  {:7.1f} MiB/s  {:.0f} MiB  peak RSS "
            "{:.1f} MiB\n",
            format, Median(oursSeconds), imageBytes / kMiB / Median(oursSeconds),
            static_cast<double>(oursBytes) / kMiB, oursPeak / 1024.0);
        // 1,010 MiB against 1,000 MiB prints +1.00%. perBlock holds block data alone, so anything
        // else the container stores counts as extra size.
        fmt::print(
            "throughput over lz4 {}: {:.2f}x (median of rounds; goal >= 3); size over "
            "every block alone: {:+.2f}% (goal within 1%); load {:.1f} to {:.1f}\n",
            levelFlag, Median(speedRatio),
            100.0 * (static_cast<double>(oursBytes) / static_cast<double>(perBlock) - 1),
            *std::min_element(loads.begin(), loads.end()),
            *std::max_element(loads.begin(), loads.end()));
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_ContainerBench: {}\n", e.what());
        if (!keep) fs::remove_all(work);
        return 1;
    }
    if (!keep) fs::remove_all(work);
    return 0;
}
