// The upload's cost per file, active against passive mode, on loopback to a local pyftpdlib:
// an image of many tiny files, 1000 a folder (a build with the fixed folder pause pays it alike
// in both modes), sent with
// `xisopelta-cli upload --no-verify`, active and passive runs interleaved, medians shown.
//   bench_PerFileBench [files = 20000] [rounds = 5] [cli = the one built beside this bench] [old]
// Another command line (an older build) is timed the same way; "old" leaves out --no-verify,
// which builds from before verification do not know.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "../tests/support/PyFtpServer.h"
#include "BenchSupport.h"
#include "pack/ImageWriter.h"

namespace fs = std::filesystem;
using pelta::pack::TreeNode;

using pelta::bench::Median;
using pelta::bench::Quoted;
using pelta::bench::Seconds;

namespace {}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 20000;
    const long rounds = std::max(1L, argc > 2 ? std::atol(argv[2]) : 5);
    const fs::path cli = argc > 3 ? fs::path(argv[3])
                                  : fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                        "bin" / "xisopelta-cli";
    const bool old = argc > 4 && std::string(argv[4]) == "old";
    if (!pelta::testing::PyFtpServer::Available()) {
        fmt::print(stderr, "/usr/bin/python3 cannot import pyftpdlib\n");
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "xisopelta-perfile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    std::string consolePattern = "/dev/shm/xisopelta-perfile-console-XXXXXX";
    if (::mkdtemp(consolePattern.data()) == nullptr) return 1;
    const fs::path console = consolePattern;
    fs::create_directories(dir / "program");

    // A folder holds at most some thousands of entries: 1000 files a folder.
    std::vector<TreeNode> children;
    for (long first = 0; first < files; first += 1000) {
        std::vector<TreeNode> folder;
        for (long i = first; i < std::min(files, first + 1000); ++i)
            folder.push_back(TreeNode::File(fmt::format("f{:05}.dat", i), std::string(64, 's')));
        children.push_back(TreeNode::Dir(fmt::format("d{:02}", first / 1000), std::move(folder)));
    }
    const fs::path image = dir / "tiny.iso";
    pelta::pack::WriteImageFile(TreeNode::Dir("", std::move(children)), image);

    pelta::testing::PyFtpServer server(console);
    if (server.Port() == 0) return 1;
    const std::string base = fmt::format(
        "echo xbox | XISOPELTA_PROGRAM_FOLDER={} {} upload --host 127.0.0.1 --port {} --user "
        "xbox --password-stdin --partition / {}",
        Quoted((dir / "program").string()), Quoted(cli.string()), server.Port(),
        old ? "" : "--no-verify");
    auto run = [&](bool passive) {
        for (const auto& entry : fs::directory_iterator(console)) fs::remove_all(entry.path());
        return Seconds(base + (passive ? " --passive" : "") + " --dir G " + Quoted(image.string()) +
                       " >/dev/null 2>&1");
    };

    std::vector<double> active, passive;
    for (long round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            active.push_back(run(false));
            passive.push_back(run(true));
        } else {
            passive.push_back(run(true));
            active.push_back(run(false));
        }
    }
    const double n = static_cast<double>(files);
    const double a = 1000.0 * Median(active) / n, p = 1000.0 * Median(passive) / n;
    fmt::print("{}: {} files of 64 bytes, medians of {} interleaved rounds\n", cli.string(), files,
               rounds);
    fmt::print("active:  {:.3f} ms a file\npassive: {:.3f} ms a file\n", a, p);
    fmt::print("active costs {:+.3f} ms a file more (goal: within 0.3)\n", a - p);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::remove_all(console, ignored);
    return 0;
}
