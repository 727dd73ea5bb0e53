#pragma once

// What every benchmark needs: data files, medians, shell commands timed, caches warmed.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "operations/RunObserver.h"

namespace pelta::bench {

// size pseudo-random bytes from seed at path; no two 1 MiB blocks alike.
inline void WriteFile(const std::filesystem::path& path, int64_t size, uint32_t seed) {
    std::vector<char> block(1 << 20);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    for (int64_t done = 0; done < size;) {
        const auto n =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - done));
        block[0] = static_cast<char>(done >> 20);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write " + path.string());
        done += static_cast<int64_t>(n);
    }
    ::close(fd);
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0.0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// text as one word for /bin/sh.
inline std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The wall time of a shell command; a command that fails ends the benchmark.
inline double Seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        fmt::print(stderr, "failed ({}): {}\n", rc, command);
        std::exit(1);
    }
    return took;
}

// Reads every file below root (or root itself) once, so that a timed run starts cached.
inline void ReadAllOnce(const std::filesystem::path& root) {
    std::vector<char> buf(8 << 20);
    auto readFile = [&](const std::filesystem::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
        }
        if (fd >= 0) ::close(fd);
    };
    if (std::filesystem::is_regular_file(root)) return readFile(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) readFile(e.path());
    }
}

// One program run to its end with stdout discarded: wall time, peak memory, wait status.
struct Timed {
    double Seconds = 0.0;
    long PeakKiB = 0;
    int Status = 0;
    bool Ok() const { return WIFEXITED(Status) && WEXITSTATUS(Status) == 0; }
};

inline Timed RunTimed(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    Timed t;
    rusage usage{};
    ::wait4(pid, &t.Status, 0, &usage);
    t.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.PeakKiB = usage.ru_maxrss;
    return t;
}

// The in-process extraction as the window runs it, timing every step between two pumps.
class GapObserver : public operations::RunObserver {
public:
    void Pump() override {
        const auto now = std::chrono::steady_clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        if (gap > maxGap) {
            maxGap = gap;
            where = status;
            whereStep = gaps.size();
        }
        gaps.push_back(gap);
        last = now;
    }
    void FileStarted(std::string_view name, int64_t) override {
        status = "Extracting " + std::string(name);
    }
    // Forgets what came before; the next gap counts from now.
    void Restart() {
        last = std::chrono::steady_clock::now();
        maxGap = 0;
        gaps.clear();
    }

    std::string status, where;
    size_t whereStep = 0;  // how many pumps came before the longest gap
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double maxGap = 0;
    std::vector<double> gaps;
};

// Empties the page cache of what a run reads: all of it as root, else each input file.
inline void DropCaches(const std::vector<std::filesystem::path>& inputs) {
    ::sync();
    if (::geteuid() == 0) {
        const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && ::write(fd, "3", 1) == 1) {
            ::close(fd);
            return;
        }
        if (fd >= 0) ::close(fd);
    }
    auto drop = [](const std::filesystem::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    };
    for (const std::filesystem::path& input : inputs) {
        if (std::filesystem::is_regular_file(input)) drop(input);
        if (!std::filesystem::is_directory(input)) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(input))
            if (e.is_regular_file()) drop(e.path());
    }
}

// The order of one round's runs: a shuffle of its own each round (the same for the same round),
// so that no run always comes right after the same other one. Turned cyclically, each run always
// followed one tool, and the one after `tar -x` of the large tree met the disk still busy with
// its writing: whichever build sat there came out up to 2.3 times slower.
inline std::vector<size_t> RoundOrder(size_t count, int round) {
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937 shuffle(static_cast<uint32_t>(round) + 1);
    std::shuffle(order.begin(), order.end(), shuffle);
    return order;
}

// Syncs, then waits until the block devices have nothing in flight and have completed no request
// for 0.3 s (at most 10 s): a disk may go on with what sync handed it after sync returns.
inline void SettleDisks() {
    ::sync();
    const auto activity = [] {
        std::ifstream stats("/proc/diskstats");
        std::string line;
        uint64_t total = 0;
        while (std::getline(stats, line)) {
            std::istringstream fields(line);
            std::string major, minor, name;
            fields >> major >> minor >> name;
            uint64_t value = 0;
            // Reads and writes completed (fields 1 and 5 after the name) and those in flight (9).
            for (int i = 1; i <= 9 && fields >> value; ++i)
                if (i == 1 || i == 5 || i == 9) total += value;
        }
        return total;
    };
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(10);
    uint64_t last = activity();
    int quiet = 0;
    while (quiet < 6 && Clock::now() < until) {
        ::usleep(50'000);
        const uint64_t now = activity();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// The one-minute load average, or -1 when the system does not tell.
inline double LoadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

}  // namespace pelta::bench
