// Upload throughput of `xisopelta-cli upload` against `curl -T` (active mode) to a local
// pyftpdlib, with the same files: one large file and a thousand small ones.
//   bench_UploadBench [large MiB = 256] [small files = 1000] [small size = 4096] [rounds = 5]
//                     [console parent folder = /dev/shm when writable, else the temp folder]
//                     [upload options, e.g. "--connections 1"]
// The server's root stands apart from the image (in the temp folder), as a console's disk does.
// Both sides start alike: the image and curl's files are read into the cache before each timed
// run. The runs alternate and the medians are shown, since a shared machine is noisy. The upload
// runs with its defaults (SIZE after each file, no folder pause); curl asks no SIZE.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

// Reads every file under path (or the file itself) so that the timed run starts with it cached,
// and writes back what is dirty, so that the flush of freshly written files (the large one, the
// images) does not land inside whichever run comes first.
void Warm(const fs::path& path) {
    ::sync();
    std::vector<char> buffer(1 << 20);
    auto read = [&buffer](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
        }
    };
    if (fs::is_regular_file(path)) return read(path);
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) read(entry.path());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long largeMiB = argc > 1 ? std::atol(argv[1]) : 256;
    const long smallCount = argc > 2 ? std::atol(argv[2]) : 1000;
    const long smallSize = argc > 3 ? std::atol(argv[3]) : 4096;
    const long rounds = std::max(1L, argc > 4 ? std::atol(argv[4]) : 5);
    if (!pelta::testing::PyFtpServer::Available()) {
        fmt::print(
            stderr,
            "/usr/bin/python3 cannot import pyftpdlib (apt-get install python3-pyftpdlib)\n");
        return 1;
    }
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        fmt::print(stderr, "curl is missing (apt-get install curl)\n");
        return 1;
    }
    const fs::path cli =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    std::string pattern = (fs::temp_directory_path() / "xisopelta-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "smallfiles");
    // The small files, a thousand a folder (a folder's table holds some 10,000 names).
    const auto smallName = [](long i) {
        return i < 1000 ? fmt::format("small/f{:04}.dat", i)
                        : fmt::format("small/{:02}/f{:04}.dat", i / 1000, i % 1000);
    };
    fs::path consoleParent = argc > 5 ? fs::path(argv[5]) : fs::path("/dev/shm");
    if (argc <= 5 && ::access(consoleParent.c_str(), W_OK) != 0) consoleParent = dir;
    std::string consolePattern = (consoleParent / "xisopelta-bench-console-XXXXXX").string();
    if (::mkdtemp(consolePattern.data()) == nullptr) return 1;
    const fs::path console = consolePattern;
    fs::create_directories(dir / "program");
    const std::string uploadOptions = argc > 6 ? std::string(argv[6]) + " " : std::string();

    // The files, once on disk: the images refer to them, curl sends them.
    {
        std::ofstream large(dir / "files" / "large.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < largeMiB; ++i) {
            for (size_t j = 0; j < block.size(); ++j)
                block[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
            large.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        const std::string small(static_cast<size_t>(smallSize), 's');
        for (long i = 0; i < smallCount; ++i) {
            const std::string name = smallName(i);
            for (const char* root : {"files", "smallfiles"}) {
                fs::create_directories((dir / root / name).parent_path());
                std::ofstream(dir / root / name) << small;
            }
        }
    }
    const fs::path fullImage = dir / "bench.iso";
    const fs::path smallImage = dir / "small.iso";
    pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(dir / "files"), fullImage);
    pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(dir / "smallfiles"), smallImage);
    const double totalBytes =
        static_cast<double>(largeMiB) * (1 << 20) + static_cast<double>(smallCount * smallSize);
    const long folders = 1 + (smallCount - 1) / 1000;  // small/ and those in it

    pelta::testing::PyFtpServer server(console);
    if (server.Port() == 0) return 1;
    const std::string env = "XISOPELTA_PROGRAM_FOLDER=" + Quoted((dir / "program").string()) + " ";
    const std::string login = fmt::format(
        "--host 127.0.0.1 --port {} --user xbox --password-stdin --partition /", server.Port());

    // curl: one invocation, one connection, every file to the same place, active mode.
    auto writeCurlConfig = [&](const fs::path& config, const fs::path& from,
                               const std::string& folder, bool large) {
        std::ofstream out(config);
        out << "user = \"xbox:xbox\"\nftp-port = "
               "\"127.0.0.1\"\ndisable-eprt\nftp-create-dirs\nsilent\n";
        const std::string base = fmt::format("ftp://127.0.0.1:{}/{}/", server.Port(), folder);
        if (large)
            out << "upload-file = \"" << (from / "large.bin").string() << "\"\nurl = \"" << base
                << "large.bin\"\n";
        for (long i = 0; i < smallCount; ++i) {
            const std::string name = smallName(i);
            out << "upload-file = \"" << (from / name).string() << "\"\nurl = \"" << base << name
                << "\"\n";
        }
    };
    writeCurlConfig(dir / "curl.conf", dir / "files", "curl", true);
    writeCurlConfig(dir / "curl-small.conf", dir / "smallfiles", "curlsmall", false);

    auto upload = [&](const fs::path& image, const std::string& folder) {
        Warm(image);
        return Seconds("echo xbox | " + env + Quoted(cli.string()) + " upload " + uploadOptions +
                       login + " --dir " + folder + " " + Quoted(image.string()) +
                       " >/dev/null 2>&1");
    };
    auto curl = [&](const fs::path& config, const fs::path& files) {
        Warm(files);
        return Seconds("curl -K " + Quoted(config.string()));
    };
    auto clearConsole = [&] {
        for (const auto& entry : fs::directory_iterator(console)) fs::remove_all(entry.path());
    };

    std::vector<double> ours, theirs, oursSmall, theirsSmall;
    for (long round = 0; round < rounds; ++round) {
        // Which side goes first changes each round, so that neither always meets a warmer server.
        const bool oursFirst = round % 2 == 0;
        clearConsole();
        if (oursFirst) ours.push_back(upload(fullImage, "ours"));
        theirs.push_back(curl(dir / "curl.conf", dir / "files"));
        if (!oursFirst) ours.push_back(upload(fullImage, "ours"));
        clearConsole();
        if (oursFirst) oursSmall.push_back(upload(smallImage, "small"));
        theirsSmall.push_back(curl(dir / "curl-small.conf", dir / "smallfiles"));
        if (!oursFirst) oursSmall.push_back(upload(smallImage, "small"));
    }

    const double mib = totalBytes / (1 << 20);
    const double n = static_cast<double>(std::max(1L, smallCount));
    const double o = Median(ours), t = Median(theirs);
    const double os = Median(oursSmall), ts = Median(theirsSmall);
    fmt::print(
        "files: 1 x {} MiB + {} x {} bytes ({:.1f} MiB), {} folder(s), medians of {} rounds\n",
        largeMiB, smallCount, smallSize, mib, folders, rounds);
    fmt::print("server root in {}; upload options: {}\n", consoleParent.string(),
               uploadOptions.empty() ? std::string("(defaults)") : uploadOptions);
    fmt::print("xisopelta-cli upload: {:7.2f} s  {:8.1f} MiB/s\n", o, mib / o);
    fmt::print("curl -T (active):     {:7.2f} s  {:8.1f} MiB/s\n", t, mib / t);
    fmt::print("ratio (ours / curl throughput): {:.2f} (goal: at least 1.0)\n", t / o);
    fmt::print("time per small file: {:.2f} ms (curl: {:.2f} ms)\n", 1000.0 * os / n,
               1000.0 * ts / n);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::remove_all(console, ignored);
    return 0;
}
