// The mount against the commands that read the same image: `cat` of a 1 GiB file through the
// mount against `xisopelta-cli extract` of that file (into a file, and cat into nothing, which
// is the reading alone), warm and cold; `ls -R` of a 20,000-entry image through the mount
// against `xisopelta-cli ls` of it, on a fresh mount (nothing cached by the kernel) and on one
// listed before. Interleaved pairs whose order turns every round; medians, and the median of
// the rounds' ratios. Each timed read through the mount gets a mount of its own, made and
// unmade outside the time.
//   bench_MountBench [--cli PATH] [--dir FOLDER] [--out FOLDER] [--gib N] [--runs N]
//                    [--only cat|ls] [--keep]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "../tests/support/MountPoint.h"
#include "BenchSupport.h"
#include "pack/ImageWriter.h"

namespace fs = std::filesystem;
using pelta::bench::Median;
using pelta::bench::Quoted;
using pelta::bench::ReadAllOnce;
using pelta::bench::RunTimed;
using pelta::bench::Timed;
using pelta::testing::IsMountPoint;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

// `xisopelta-cli mount IMAGE DIR` in the foreground, for as long as it lives.
class Mounted {
public:
    Mounted(const fs::path& cli, const fs::path& image, const fs::path& folder) : m_folder(folder) {
        // One left by another run would pass for this one.
        if (IsMountPoint(folder)) Fail(folder.string() + " is mounted already");
        m_pid = ::fork();
        if (m_pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            const std::vector<std::string> args = {cli.string(), "mount", image.string(),
                                                   folder.string()};
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!IsMountPoint(folder)) {
            if (std::chrono::steady_clock::now() > end) Fail("the mount did not come up");
            std::this_thread::sleep_for(2ms);
        }
    }
    ~Mounted() {
        if (std::system(("fusermount3 -u " + Quoted(m_folder.string())).c_str()) != 0)
            Fail("cannot unmount " + m_folder.string());
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    fs::path m_folder;
    pid_t m_pid = -1;
};

double Run(const std::vector<std::string>& command) {
    const Timed t = RunTimed(command);
    if (!t.Ok()) Fail("failed: " + command[0] + " " + (command.size() > 1 ? command[1] : ""));
    return t.Seconds;
}

void DropFromCache(const fs::path& file) {
    ::sync();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

struct Pair {
    std::string Name;
    std::function<double()> Ours;   // the command the mount is measured against
    std::function<double()> Mount;  // through the mount
    std::function<void()> Before;   // before each run of either (caches)
};

// Runs the pair in rounds, the order turning each round; prints the medians and the median of
// the rounds' ratios (the mount's time over ours: below 1 the mount is faster).
void Rounds(const Pair& pair, int runs) {
    std::vector<double> ours, mount, ratio;
    for (int r = 0; r < runs; ++r) {
        double o = 0, m = 0;
        for (int turn = 0; turn < 2; ++turn) {
            pair.Before();
            if ((turn + r) % 2 == 0)
                o = pair.Ours();
            else
                m = pair.Mount();
        }
        ours.push_back(o);
        mount.push_back(m);
        ratio.push_back(m / o);
    }
    fmt::print(
        "{}: {} rounds, medians: ours {:.4f} s, mount {:.4f} s; mount / ours {:.2f} (load {})\n",
        pair.Name, runs, Median(ours), Median(mount), Median(ratio), LoadAverage());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("the mount against extract and ls, interleaved, medians");
    fs::path cli =
        fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    fs::path base = fs::temp_directory_path();
    fs::path outBase;
    double gib = 1.0;
    int runs = 7;
    bool keep = false;
    std::string only;
    app.add_option("--cli", cli, "the xisopelta-cli to time");
    app.add_option("--dir", base, "folder for the images and the mount point")
        ->check(CLI::ExistingDirectory);
    app.add_option("--out", outBase, "folder the copies are written to (default: --dir)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--gib", gib, "the large file's size in GiB")->check(CLI::PositiveNumber);
    app.add_option("--runs", runs, "rounds")->check(CLI::PositiveNumber);
    app.add_option("--only", only, "time only the reads (cat) or only the listings (ls)")
        ->check(CLI::IsMember({"cat", "ls"}));
    app.add_flag("--keep", keep, "keep the images");
    CLI11_PARSE(app, argc, argv);

    const fs::path work = base / "xisopelta-mountbench";
    const fs::path out = (outBase.empty() ? work : outBase / "xisopelta-mountbench") / "out";
    const fs::path mnt = work / "mnt";
    fs::create_directories(mnt);
    fs::create_directories(out);

    // One large file, and 20,000 files in 200 folders.
    const fs::path big = work / "big.iso";
    if (!fs::exists(big)) {
        const fs::path data = work / "BIG.BIN";
        pelta::bench::WriteFile(data, static_cast<int64_t>(gib * (1 << 30)), 3);
        pelta::pack::TreeNode file = pelta::pack::TreeNode::File("BIG.BIN", "");
        file.HostFile = data;
        pelta::pack::WriteImageFile(pelta::pack::TreeNode::Dir("", {file}), big);
        fs::remove(data);
    }
    // 20,000 files in 200 folders; each folder's first file of firstBytes, so that with 256 KiB
    // the tables lie apart, as in a game, where a folder's files follow its table.
    const auto writeMany = [](const fs::path& image, size_t firstBytes) {
        if (fs::exists(image)) return;
        std::vector<pelta::pack::TreeNode> folders;
        for (int f = 0; f < 200; ++f) {
            std::vector<pelta::pack::TreeNode> files;
            for (int i = 0; i < 100; ++i)
                files.push_back(pelta::pack::TreeNode::File(
                    fmt::format("file_{}.bin", i),
                    i == 0 ? std::string(firstBytes, static_cast<char>('a' + f % 26)) : ""));
            folders.push_back(
                pelta::pack::TreeNode::Dir(fmt::format("FOLDER_{}", f), std::move(files)));
        }
        pelta::pack::WriteImageFile(pelta::pack::TreeNode::Dir("", std::move(folders)), image);
    };
    const fs::path many = work / "many.iso";
    writeMany(many, 1);
    const fs::path apart = work / "apart.iso";
    writeMany(apart, size_t{256} << 10);
    fmt::print("{} ({:.2f} GiB), {}; copies into {}; load before: {}\n", big.string(),
               static_cast<double>(fs::file_size(big)) / (1 << 30), many.string(), out.string(),
               LoadAverage());

    const fs::path copy = out / "BIG.BIN";
    const auto extract = [&] {
        fs::remove(copy);
        return Run(
            {cli.string(), "extract", "--quiet", "-C", out.string(), big.string(), "BIG.BIN"});
    };
    const auto catInto = [&](const std::string& target) {
        fs::remove(copy);
        const Mounted mounted(cli, big, mnt);
        return Run({"sh", "-c", "cat " + Quoted((mnt / "BIG.BIN").string()) + " > " + target});
    };
    for (const bool cold : {false, true}) {
        if (only == "ls") break;
        const std::string how = cold ? "cold" : "warm";
        const auto before = [&, cold] {
            if (cold)
                DropFromCache(big);
            else
                ReadAllOnce(big);
        };
        Rounds({"1 GiB, " + how + ": extract / cat > file", extract,
                [&] { return catInto(Quoted(copy.string())); }, before},
               runs);
        Rounds({"1 GiB, " + how + ": extract / cat > /dev/null", extract,
                [&] { return catInto("/dev/null"); }, before},
               runs);
    }
    fs::remove(copy);
    // The same bytes copied into the same place without a mount: by cat, in the kernel as
    // extract copies (copy_file_range), and by dd through its own memory in the mount's read
    // size, as a copy out of any mount must: the floor of cat through the mount.
    if (only != "ls") {
        Rounds({"1 GiB, warm: extract / cat of the image file > file", extract,
                [&] {
                    fs::remove(copy);
                    return Run({"sh", "-c",
                                "cat " + Quoted(big.string()) + " > " + Quoted(copy.string())});
                },
                [&] { ReadAllOnce(big); }},
               runs);
        Rounds({"1 GiB, warm: extract / dd bs=512K of the image file > file", extract,
                [&] {
                    fs::remove(copy);
                    return Run({"dd", "if=" + big.string(), "of=" + copy.string(), "bs=512K",
                                "status=none"});
                },
                [&] { ReadAllOnce(big); }},
               runs);
    }
    fs::remove(copy);

    // Ours lists a copy: the image being served is held locked.
    const fs::path listed = work / "many-copy.iso";
    fs::copy_file(many, listed, fs::copy_options::overwrite_existing);
    const fs::path apartListed = work / "apart-copy.iso";
    fs::copy_file(apart, apartListed, fs::copy_options::overwrite_existing);
    const auto freshListing = [&](const std::string& name, const fs::path& served,
                                  const fs::path& copy, bool cold) {
        Rounds({name + ": ls / ls -R of a fresh mount, " + (cold ? "cold" : "warm"),
                [&] {
                    return Run({cli.string(), "ls", copy.string()});
                },
                [&] {
                    const Mounted mounted(cli, served, mnt);
                    if (cold) DropFromCache(served);  // the mount read its root's table
                    return Run({"ls", "-R", mnt.string()});
                },
                [&, cold] {
                    if (!cold) return;
                    DropFromCache(served);
                    DropFromCache(copy);
                }},
               runs * 3);
    };
    if (only != "cat") {
        freshListing("20,000 entries", many, listed, false);
        freshListing("20,000 entries", many, listed, true);
        freshListing("20,000 entries, tables 256 KiB apart", apart, apartListed, true);
    }
    const auto ls = [&] { return Run({cli.string(), "ls", listed.string()}); };
    if (only != "cat") {
        const Mounted mounted(cli, many, mnt);
        Run({"ls", "-R", mnt.string()});
        Rounds({"20,000 entries: ls / ls -R listed before", ls,
                [&] {
                    return Run({"ls", "-R", mnt.string()});
                },
                [] {}},
               runs * 3);
    }
    fmt::print("load after: {}\n", LoadAverage());
    fs::remove_all(out);
    if (!outBase.empty()) fs::remove(out.parent_path());
    if (!keep) fs::remove_all(work);
    return 0;
}
