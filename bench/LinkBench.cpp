// The upload over a simulated console link: 100 Mbit/s, optionally with a delay each way, to a
// real FTP server (pyftpdlib) in a network namespace of its own; an image of some 2,000 files in
// 75 folders, about 700 MB. Shown: the wire's ceiling (bytes / 12.5 MB/s), `xisopelta-cli
// upload` with its default connections (or --connections N) and with one (with --all also with
// the window's folder pause of 250 ms and without the SIZE check), and curl sending the same files
// in one process (active mode, as the console link uses); medians of rounds in turning order, each
// beside the wire's ceiling, and the commands per file from the server's log. --per-file-ms makes
// the server console-like: it answers each stored file's 226 that many milliseconds late (a console
// creates the file and its folder entry first), without holding up its other sessions.
//   bench_LinkBench [--per-file-ms MS = 0] [--connections N = the upload's default] [--all]
//                   [rounds = 3] [delay ms each way = 0] [scale = 1.0 (of files and bytes)]
// Needs root (network namespaces, tap devices, tc); skips with a message otherwise. The link:
// two namespaces, a tap in each, joined by vde_switch and wirefilter (the delay; this kernel
// has no netem), and a tbf qdisc of 100mbit on the client's tap.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "BenchSupport.h"
#include "pack/ImageWriter.h"

extern char** environ;

namespace fs = std::filesystem;

using pelta::bench::Median;
using pelta::bench::Quoted;

namespace {

constexpr const char* kClientAddress = "10.203.7.1";
constexpr const char* kServerAddress = "10.203.7.2";
constexpr int kServerPort = 2121;

bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

double Seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (!Run(command)) {
        fmt::print(stderr, "failed: {}\n", command);
        return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Have(const char* tool) {
    return Run(fmt::format("command -v {} >/dev/null 2>&1", tool));
}

// Two namespaces joined by a 100 Mbit/s link; gone with the object.
class Link {
public:
    Link(const fs::path& dir, int delayMs) : m_dir(dir) {
        const int id = static_cast<int>(::getpid() % 100000);
        m_client = fmt::format("xpLinkA{}", id);
        m_server = fmt::format("xpLinkB{}", id);
        const std::string tapA = fmt::format("xlA{}", id), tapB = fmt::format("xlB{}", id);
        const std::string a = "ip netns exec " + m_client + " ";
        const std::string b = "ip netns exec " + m_server + " ";
        const std::string sock = (dir / "switch").string();
        m_ok = Run("ip netns add " + m_client) && Run("ip netns add " + m_server) &&
               Run(a + "ip link set lo up") && Run(b + "ip link set lo up") &&
               Run(a + "ip tuntap add " + tapA + " mode tap") &&
               Run(b + "ip tuntap add " + tapB + " mode tap") &&
               Run(a + "ip addr add " + kClientAddress + "/24 dev " + tapA) &&
               Run(b + "ip addr add " + kServerAddress + "/24 dev " + tapB) &&
               Run(a + "ip link set " + tapA + " up") && Run(b + "ip link set " + tapB + " up") &&
               Run(a + "tc qdisc add dev " + tapA +
                   " root tbf rate 100mbit burst 64kb latency 50ms") &&
               Run(a + "vde_switch --daemon --hub --tap " + tapA + " --sock " + Quoted(sock) +
                   " --pidfile " + Quoted((dir / "switch.pid").string()) +
                   " </dev/null >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // wirefilter leaves when its standard input ends: a sleeping writer keeps it going, in a
        // process group of its own that the destructor ends.
        const std::string delay = delayMs > 0 ? fmt::format(" -d {}", delayMs) : "";
        m_ok = m_ok &&
               Run(b + "setsid -f sh -c " +
                   Quoted("echo $$ > " + Quoted((dir / "filter.pid").string()) +
                          "; sleep infinity | wirefilter -v " + sock + ":tap://" + tapB + delay) +
                   " </dev/null >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Link() {
        KillFromFile(m_dir / "filter.pid", true);
        KillFromFile(m_dir / "switch.pid", false);
        Run("ip netns del " + m_client + " 2>/dev/null");
        Run("ip netns del " + m_server + " 2>/dev/null");
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool Ok() const { return m_ok; }
    std::string InClient() const { return "ip netns exec " + m_client + " "; }
    const std::string& ServerNamespace() const { return m_server; }

private:
    static void KillFromFile(const fs::path& file, bool group) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(group ? -pid : pid), SIGTERM);
    }

    fs::path m_dir;
    std::string m_client, m_server;
    bool m_ok = false;
};

// pyftpdlib inside the server's namespace, logging every command it gets.
class Server {
public:
    Server(const Link& link, const fs::path& root, const fs::path& log, int perFileMs) {
        const std::string script = fmt::format(
            "import sys, logging\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler, ActiveDTP\n"
            "from pyftpdlib.servers import FTPServer\n"
            "logging.basicConfig(filename=sys.argv[2], level=logging.DEBUG)\n"
            "a = DummyAuthorizer()\n"
            "a.add_user('xbox', 'xbox', sys.argv[1], perm='elradfmwMT')\n"
            // The connector keeps the number of the socket it handed over; closed at the next
            // PORT, it would unregister another session's socket of that number.
            "class A(ActiveDTP):\n"
            "    def handle_connect(self):\n"
            "        ActiveDTP.handle_connect(self)\n"
            "        self._fileno = None\n"
            "class H(FTPHandler):\n"
            "    def respond(self, resp, logfun=logging.debug):\n"
            "        if {} > 0 and resp.startswith('226 Transfer complete'):\n"
            "            self.ioloop.call_later({} / 1000.0, FTPHandler.respond, self, resp, "
            "logfun)\n"
            "        else:\n"
            "            FTPHandler.respond(self, resp, logfun)\n"
            "H.authorizer = a\n"
            "H.active_dtp = A\n"
            // No fixed poll time-out: it would hold each late 226 until the next tenth of a
            // second.
            "FTPServer(('{}', {}), H).serve_forever(timeout=None)\n",
            perFileMs, perFileMs, kServerAddress, kServerPort);
        const std::string ns = link.ServerNamespace(), rootText = root.string(),
                          logText = log.string();
        std::vector<char*> argv = {const_cast<char*>("ip"),
                                   const_cast<char*>("netns"),
                                   const_cast<char*>("exec"),
                                   const_cast<char*>(ns.c_str()),
                                   const_cast<char*>("/usr/bin/python3"),
                                   const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()),
                                   const_cast<char*>(rootText.c_str()),
                                   const_cast<char*>(logText.c_str()),
                                   nullptr};
        if (::posix_spawnp(&m_pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ~Server() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    pid_t m_pid = -1;
};

// Commands the server logged so far ("<- " lines of pyftpdlib's debug log).
long Commands(const fs::path& log) {
    std::ifstream in(log);
    long count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("<- ") != std::string::npos) ++count;
    }
    return count;
}

// The system's load over the last minute, shown with the figures of a shared machine.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

struct Tree {
    long Files = 0;
    long Folders = 0;
    double Bytes = 0;
};

// 15 folders of 4 sub-folders each (75 folders), 2,000 files: 50 of 10 MB, the rest from 1 KB
// to 200 KB, spread over the folders.
Tree MakeTree(const fs::path& root, double scale) {
    Tree tree;
    std::vector<fs::path> folders;
    for (int i = 0; i < 15; ++i) {
        const fs::path top = root / fmt::format("Folder {:02}", i);
        folders.push_back(top);
        for (int j = 0; j < 4; ++j) folders.push_back(top / fmt::format("sub{}", j));
    }
    for (const fs::path& folder : folders) fs::create_directories(folder);
    tree.Folders = static_cast<long>(folders.size());
    const long files = std::max(1L, static_cast<long>(2000 * scale));
    const long large = std::max(1L, static_cast<long>(50 * scale));
    std::string block(10 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    uint32_t seed = 12345;
    for (long i = 0; i < files; ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t size = i < large ? block.size() : 1024 + (seed >> 8) % (200 * 1024);
        std::ofstream(
            folders[static_cast<size_t>(i) % folders.size()] / fmt::format("file{:04}.bin", i),
            std::ios::binary)
            .write(block.data() + (i % 4096),
                   static_cast<std::streamsize>(std::min(size, block.size() - (i % 4096))));
        tree.Bytes += static_cast<double>(std::min(size, block.size() - (i % 4096)));
    }
    tree.Files = files;
    return tree;
}

}  // namespace

int main(int argc, char** argv) {
    int perFileMs = 0;
    int connections = 0;  // the upload's default
    bool all = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--per-file-ms" && i + 1 < argc)
            perFileMs = std::atoi(argv[++i]);
        else if (arg == "--connections" && i + 1 < argc)
            connections = std::atoi(argv[++i]);
        else if (arg == "--all")
            all = true;
        else
            positional.push_back(arg);
    }
    const long rounds = std::max(1L, positional.size() > 0 ? std::atol(positional[0].c_str()) : 3);
    const int delayMs = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 0;
    const double scale = positional.size() > 2 ? std::atof(positional[2].c_str()) : 1.0;
    if (::geteuid() != 0) {
        fmt::print("bench_LinkBench: skipped: needs root (network namespaces, taps, tc)\n");
        return 0;
    }
    for (const char* tool : {"ip", "tc", "vde_switch", "wirefilter", "curl", "setsid"}) {
        if (!Have(tool)) {
            fmt::print(
                "bench_LinkBench: skipped: {} is missing (apt-get install iproute2 vde2 "
                "curl)\n",
                tool);
            return 0;
        }
    }
    if (!Run("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1")) {
        fmt::print("bench_LinkBench: skipped: pyftpdlib is missing\n");
        return 0;
    }
    const fs::path cli =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "xisopelta-cli";
    std::string pattern = (fs::temp_directory_path() / "xisopelta-link-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    std::string consolePattern = "/dev/shm/xisopelta-link-console-XXXXXX";
    if (::mkdtemp(consolePattern.data()) == nullptr) return 1;
    const fs::path console = consolePattern;
    fs::create_directories(dir / "program");

    const Tree tree = MakeTree(dir / "files", scale);
    const fs::path image = dir / "game.iso";
    pelta::pack::WriteImageFile(pelta::pack::TreeFromFolder(dir / "files"), image);

    // curl: one process, one connection, every file to its place, active mode.
    {
        std::ofstream out(dir / "curl.conf");
        out << "user = \"xbox:xbox\"\nftp-port = \"" << kClientAddress
            << "\"\ndisable-eprt\nftp-create-dirs\nsilent\n";
        for (const auto& entry : fs::recursive_directory_iterator(dir / "files")) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), dir / "files").string();
            std::string url;
            for (char c : relative) url += c == ' ' ? std::string("%20") : std::string(1, c);
            out << "upload-file = \"" << entry.path().string() << "\"\nurl = \"ftp://"
                << kServerAddress << ":" << kServerPort << "/curl/" << url << "\"\n";
        }
    }

    double ceiling = tree.Bytes / 12.5e6;
    std::vector<double> ours, oursOne, oursPause, oursNoVerify, theirs;
    long oursCommands = 0, oursOneCommands = 0, oursPauseCommands = 0, oursNoVerifyCommands = 0,
         curlCommands = 0;
    {
        Link link(dir, delayMs);
        if (!link.Ok()) {
            fmt::print(stderr, "bench_LinkBench: the link could not be set up\n");
            return 1;
        }
        const fs::path log = dir / "server.log";
        Server server(link, console, log, perFileMs);
        const std::string upload = fmt::format(
            "echo xbox | {}env XISOPELTA_PROGRAM_FOLDER={} {} upload --host {} --port {} --user "
            "xbox --password-stdin --partition / --dir G {}",
            link.InClient(), Quoted((dir / "program").string()), Quoted(cli.string()),
            kServerAddress, kServerPort, Quoted(image.string()));
        auto clear = [&] {
            for (const auto& entry : fs::directory_iterator(console)) fs::remove_all(entry.path());
            ::sync();
        };
        auto timed = [&](const std::string& command, long& commands) {
            clear();
            const long before = Commands(log);
            const double took = Seconds(command);
            commands = Commands(log) - before;
            return took;
        };
        const std::string curl =
            link.InClient() + "curl -K " + Quoted((dir / "curl.conf").string());
        const std::string many =
            connections > 0 ? fmt::format("{} --connections {}", upload, connections) : upload;
        const int kinds = all ? 5 : 3;
        for (long round = 0; round < rounds; ++round) {
            for (int k = 0; k < kinds; ++k) {
                switch ((round + k) % kinds) {
                    case 0:
                        ours.push_back(timed(many + " >/dev/null 2>&1", oursCommands));
                        break;
                    case 1:
                        oursOne.push_back(
                            timed(upload + " --connections 1 >/dev/null 2>&1", oursOneCommands));
                        break;
                    case 2:
                        theirs.push_back(timed(curl, curlCommands));
                        break;
                    case 3:
                        oursPause.push_back(timed(upload + " --folder-pause 250 >/dev/null 2>&1",
                                                  oursPauseCommands));
                        break;
                    default:
                        oursNoVerify.push_back(
                            timed(upload + " --no-verify >/dev/null 2>&1", oursNoVerifyCommands));
                }
            }
        }
    }

    const double n = static_cast<double>(tree.Files);
    const double o = Median(ours), o1 = Median(oursOne), c = Median(theirs);
    fmt::print(
        "link: 100 Mbit/s (tbf), {} ms each way (wirefilter); server: pyftpdlib, {} ms a "
        "stored file; load {}\n",
        delayMs, perFileMs, LoadAverage());
    fmt::print("image: {} files in {} folders, {:.1f} MB; medians of {} rounds\n", tree.Files,
               tree.Folders, tree.Bytes / 1e6, rounds);
    fmt::print("wire ceiling (bytes / 12.5 MB/s):           {:7.2f} s\n", ceiling);
    const auto line = [&](const std::string& what, double seconds, long commands) {
        fmt::print(
            "{:<43} {:7.2f} s  {:.3f}x ceiling ({:.2f} s)  {:.3f}x curl  {:.1f} commands a "
            "file\n",
            what, seconds, seconds / ceiling, ceiling, seconds / c, commands / n);
    };
    line(connections > 0 ? fmt::format("xisopelta-cli upload --connections {}:", connections)
                         : std::string("xisopelta-cli upload (default connections):"),
         o, oursCommands);
    line("xisopelta-cli upload --connections 1:", o1, oursOneCommands);
    if (all) {
        line("xisopelta-cli upload --folder-pause 250:", Median(oursPause), oursPauseCommands);
        line("xisopelta-cli upload --no-verify:", Median(oursNoVerify), oursNoVerifyCommands);
    }
    line("curl, one process, active:", c, curlCommands);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::remove_all(console, ignored);
    return 0;
}
