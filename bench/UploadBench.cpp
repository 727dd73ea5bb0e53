// Upload throughput of `xisopelta-cli upload` against `curl -T` (active mode) to a local
// pyftpdlib, with the same files: one large file and a thousand small ones.
//   bench_UploadBench [large MiB = 256] [small files = 1000] [small size = 4096]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "../tests/support/PyFtpServer.h"
#include "image/ImageWriter.h"

namespace fs = std::filesystem;
using pelta::image::TreeNode;

namespace {

double Seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        fmt::print(stderr, "failed ({}): {}\n", rc, command);
        std::exit(1);
    }
    return took;
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    const long largeMiB = argc > 1 ? std::atol(argv[1]) : 256;
    const long smallCount = argc > 2 ? std::atol(argv[2]) : 1000;
    const long smallSize = argc > 3 ? std::atol(argv[3]) : 4096;
    if (!pelta::testing::PyFtpServer::Available()) {
        fmt::print(stderr, "/usr/bin/python3 cannot import pyftpdlib (apt-get install python3-pyftpdlib)\n");
        return 1;
    }
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        fmt::print(stderr, "curl is missing (apt-get install curl)\n");
        return 1;
    }
    const fs::path cli = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    std::string pattern = (fs::temp_directory_path() / "xisopelta-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "files" / "small");
    fs::create_directories(dir / "console");
    fs::create_directories(dir / "program");

    // The files, once on disk: the image refers to them, curl sends them.
    {
        std::ofstream large(dir / "files" / "large.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < largeMiB; ++i) {
            for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
            large.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        const std::string small(static_cast<size_t>(smallSize), 's');
        for (long i = 0; i < smallCount; ++i) std::ofstream(dir / "files" / "small" / fmt::format("f{:04}.dat", i)) << small;
    }
    pelta::image::WriteImageFile(pelta::image::TreeFromFolder(dir / "files"), dir / "bench.iso");
    const double totalBytes = static_cast<double>(largeMiB) * (1 << 20) + static_cast<double>(smallCount * smallSize);

    pelta::testing::PyFtpServer server(dir / "console");
    if (server.Port() == 0) return 1;
    const std::string env = "XISOPELTA_PROGRAM_FOLDER=" + Quoted((dir / "program").string()) + " ";
    const std::string login = fmt::format("--host 127.0.0.1 --port {} --user xbox --password-stdin --partition /", server.Port());

    const double ours = Seconds("echo xbox | " + env + Quoted(cli.string()) + " upload " + login + " --dir ours " +
                                Quoted((dir / "bench.iso").string()) + " >/dev/null 2>&1");

    // curl: one invocation, one connection, every file to the same place, active mode.
    {
        std::ofstream config(dir / "curl.conf");
        config << "user = \"xbox:xbox\"\nftp-port = \"127.0.0.1\"\ndisable-eprt\nftp-create-dirs\nsilent\n";
        const std::string base = fmt::format("ftp://127.0.0.1:{}/curl/", server.Port());
        config << "upload-file = \"" << (dir / "files" / "large.bin").string() << "\"\nurl = \"" << base << "large.bin\"\n";
        for (long i = 0; i < smallCount; ++i) {
            const std::string name = fmt::format("f{:04}.dat", i);
            config << "upload-file = \"" << (dir / "files" / "small" / name).string() << "\"\nurl = \"" << base
                   << "small/" << name << "\"\n";
        }
    }
    const double theirs = Seconds("curl -K " + Quoted((dir / "curl.conf").string()));

    // The small files alone, for the time per file.
    fs::remove_all(dir / "files" / "large.bin");
    pelta::image::WriteImageFile(pelta::image::TreeFromFolder(dir / "files"), dir / "small.iso");
    const double smallOnly = Seconds("echo xbox | " + env + Quoted(cli.string()) + " upload " + login +
                                     " --dir small " + Quoted((dir / "small.iso").string()) + " >/dev/null 2>&1");

    const double mib = totalBytes / (1 << 20);
    fmt::print("files: 1 x {} MiB + {} x {} bytes ({:.1f} MiB)\n", largeMiB, smallCount, smallSize, mib);
    fmt::print("xisopelta-cli upload: {:7.2f} s  {:8.1f} MiB/s\n", ours, mib / ours);
    fmt::print("curl -T (active):     {:7.2f} s  {:8.1f} MiB/s\n", theirs, mib / theirs);
    fmt::print("ratio (ours / curl throughput): {:.2f} (goal: at least 1.0)\n", theirs / ours);
    fmt::print("time per small file (xisopelta-cli): {:.2f} ms\n", 1000.0 * smallOnly / static_cast<double>(smallCount));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
