// xisopelta-cli mount: the real program serving images through FUSE, read by this process as
// any program reads files. Where /dev/fuse cannot be used the tests say so and are skipped;
// the refusals before anything is mounted run everywhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>
#include <gtest/gtest.h>

#include "base/Cp1252.h"
#include "cli/Json.h"
#include "image/DiskLayout.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "pack/ContainerWriter.h"
#include "pack/ImageWriter.h"
#include "support/CliRunner.h"
#include "support/ContainerBytes.h"
#include "support/DamagedImages.h"
#include "support/FullDisc.h"
#include "support/ImageBytes.h"
#include "support/MountPoint.h"
#include "support/TempDir.h"
#include "support/TestData.h"

namespace {

namespace fs = std::filesystem;
using pelta::cli::Json;
using pelta::pack::TreeNode;
using pelta::testing::CliCall;
using pelta::testing::CliProcess;
using pelta::testing::CliResult;
using pelta::testing::IsMountPoint;
using pelta::testing::Pattern;
using pelta::testing::ReadAll;
using pelta::testing::ShellQuoted;
using pelta::testing::TempDir;
using namespace std::chrono_literals;

// 2004-01-02 03:04:05.6789 UTC as a FILETIME, and as the Unix clock has it.
constexpr uint64_t kStamp = 127174862456789000;
constexpr time_t kStampSeconds = 1073012645;

TreeNode Game() {
    return TreeNode::Dir(
        "", {TreeNode::File("default.xbe", pelta::testing::Xbe("Mounted")),
             TreeNode::File("caf\xE9.txt", "accented"), TreeNode::File("empty.bin", ""),
             // Over the 1 MiB a read asks for at most, so it takes several.
             TreeNode::File("big.bin", Pattern((3 << 20) + 123, 4)),
             TreeNode::Dir("media", {TreeNode::File("intro.bik", Pattern(5000, 5)),
                                     TreeNode::Dir("deep", {TreeNode::File("x.txt", "x")}),
                                     TreeNode::Dir("void")})});
}

std::vector<std::byte> StampedImage(const TreeNode& tree) {
    std::vector<std::byte> bytes = pelta::pack::BuildImage(tree);
    const size_t at = pelta::image::kDescriptorOffset + pelta::image::kDescriptorTime;
    pelta::testing::PutLe32(bytes, at, static_cast<uint32_t>(kStamp));
    pelta::testing::PutLe32(bytes, at + 4, static_cast<uint32_t>(kStamp >> 32));
    return bytes;
}

// Whether this machine lets a FUSE file system be mounted at all, asked of libfuse alone: a
// fault of the program under test must fail the tests, never skip them. Asked once.
bool FuseUsable() {
    static const bool usable = [] {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return false;
        const TempDir dir;
        fuse_set_log_func([](fuse_log_level, const char*, va_list) {});
        char name[] = "probe";
        char* argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        const fuse_lowlevel_ops ops{};
        fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
        fuse_opt_free_args(&args);
        bool mounted = false;
        if (session != nullptr) {
            mounted = fuse_session_mount(session, dir.Path().c_str()) == 0;
            if (mounted) fuse_session_unmount(session);
            fuse_session_destroy(session);
        }
        fuse_set_log_func(nullptr);
        return mounted;
    }();
    return usable;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int Unmount(const fs::path& folder, bool lazy = false) {
    return std::system(("fusermount3 -u -q " + std::string(lazy ? "-z " : "") +
                        ShellQuoted(folder.string()) + " 2>/dev/null")
                           .c_str());
}

// The entries below root, each folder's contents right after it, in the order its listings
// give them.
struct Entry {
    std::string Path;
    bool Folder = false;
    bool operator==(const Entry&) const = default;
};
void Listed(const fs::path& root, const fs::path& folder, std::vector<Entry>& out) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        out.push_back({fs::relative(e.path(), root).string(), e.is_directory()});
        if (e.is_directory()) Listed(root, e.path(), out);
    }
}

class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(m_mnt);
        if (!FuseUsable()) GTEST_SKIP() << "skipped: no FUSE here";
    }
    // A test that failed half-way leaves nothing mounted.
    void TearDown() override {
        if (IsMountPoint(m_mnt)) Unmount(m_mnt, true);
        if (m_server) m_server->Wait();
    }

    // Starts serving image on m_mnt and waits until it is mounted.
    void Mount(const fs::path& image) {
        CliCall call{.Args = {"mount", image.string(), m_mnt.string()}, .OwnProcess = true};
        call.Timeout = 30s;
        m_server = std::make_unique<CliProcess>(call, m_dir.Path());
        ASSERT_TRUE(WaitFor([&] { return IsMountPoint(m_mnt); }))
            << "not mounted: " << m_server->ErrSoFar();
    }
    // Unmounts as a user would and returns how the server ended.
    CliResult EndByUnmount() {
        EXPECT_EQ(Unmount(m_mnt), 0);
        CliResult result = m_server->Wait();
        m_server.reset();
        return result;
    }
    CliResult Cli(std::vector<std::string> args) {
        return pelta::testing::RunCli({.Args = std::move(args)}, m_dir.Path());
    }
    fs::path Write(const std::string& name, const std::vector<std::byte>& bytes) {
        const fs::path path = m_dir / name;
        pelta::testing::WriteBytes(path, bytes);
        return path;
    }

    TempDir m_dir;
    fs::path m_mnt = m_dir / "mnt";
    std::unique_ptr<CliProcess> m_server;
};

// Every kind of image the program reads is mounted as the tree extract unpacks from it, byte
// for byte, listed in its tables' order, with its times and numbers that stay.
TEST_F(MountTest, ServesTheTreeExtractUnpacks) {
    const std::vector<std::byte> plain = StampedImage(Game());
    const fs::path xiso = Write("game.iso", plain);
    const fs::path disc = m_dir / "disc.iso";
    pelta::testing::WriteFullDisc(disc, plain, pelta::testing::kXgd3At);
    std::vector<fs::path> images = {xiso, disc};
    struct Compressed {
        pelta::pack::ContainerFormat format;
        const char* name;
        int64_t sliceLimit;  // 0: one file
    };
    for (const Compressed& c :
         {Compressed{pelta::pack::ContainerFormat::Cci, "game.cci", 0},
          Compressed{pelta::pack::ContainerFormat::Cso, "game.cso", 0},
          // A set in parts, served from its second part.
          Compressed{pelta::pack::ContainerFormat::Cso, "parts.cso", 1 << 20}}) {
        pelta::image::MemorySource source(plain);
        pelta::pack::ContainerOptions options;
        options.Format = c.format;
        options.SliceLimit = c.sliceLimit;
        const pelta::pack::ContainerResult written =
            pelta::pack::WriteContainer(source, m_dir / c.name, options);
        ASSERT_EQ(written.End, pelta::pack::WriteEnd::Completed);
        ASSERT_EQ(written.Slices.size() > 1, c.sliceLimit > 0);
        images.push_back(written.Slices.back());
    }
    pelta::testing::MemorySlices zso;
    pelta::testing::CsoPlan zsoPlan;
    zsoPlan.Kind = pelta::testing::CsoKind::Zso;
    pelta::testing::WriteCso(static_cast<int64_t>(plain.size()), pelta::testing::FromBytes(plain),
                             zso.Sink(), zsoPlan);
    images.push_back(Write("game.zso", zso.Slices.at(0)));
    for (const fs::path& image : images) {
        SCOPED_TRACE(image.filename().string());
        const fs::path out = m_dir / ("out-" + image.filename().string());
        ASSERT_EQ(Cli({"extract", "--quiet", "-C", out.string(), image.string()}).code, 0);
        const CliResult listing = Cli({"ls", "--json", image.string()});
        ASSERT_EQ(listing.code, 0) << listing.err;
        std::vector<Entry> walked;
        for (const Json& e : Json::parse(listing.out))
            walked.push_back({e.at("path").get<std::string>(), e.at("folder").get<bool>()});

        Mount(image);
        std::vector<Entry> mounted;
        Listed(m_mnt, m_mnt, mounted);
        EXPECT_EQ(mounted, walked);
        std::set<ino_t> numbers;
        for (const Entry& e : mounted) {
            SCOPED_TRACE(e.Path);
            struct stat st {};
            ASSERT_EQ(::stat((m_mnt / e.Path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, kStampSeconds);
            EXPECT_EQ(st.st_mtim.tv_nsec, 678900000);
            EXPECT_EQ(st.st_mode & 07777, e.Folder ? 0555u : 0444u);
            numbers.insert(st.st_ino);
            if (e.Folder) continue;
            EXPECT_EQ(st.st_size, static_cast<off_t>(fs::file_size(out / e.Path)));
            EXPECT_TRUE(ReadAll(m_mnt / e.Path) == ReadAll(out / e.Path));
        }
        EXPECT_EQ(numbers.size(), mounted.size());
        // Each number is the one the folder's listing gives.
        DIR* root = ::opendir(m_mnt.c_str());
        ASSERT_NE(root, nullptr);
        for (dirent* e; (e = ::readdir(root)) != nullptr;) {
            struct stat st {};
            ASSERT_EQ(::stat((m_mnt / e->d_name).c_str(), &st), 0);
            if (std::string(e->d_name) != "..") {
                EXPECT_EQ(e->d_ino, st.st_ino) << e->d_name;
            }
        }
        ::closedir(root);
        EXPECT_EQ(EndByUnmount().code, 0);
    }
}

TEST_F(MountTest, PathsNotInTheImageAreNotThereAndNothingIsWritten) {
    Mount(Write("game.iso", StampedImage(Game())));
    struct Case {
        const char* path;
        int error;  // 0: there
    };
    const std::array<Case, 7> cases = {{
        {"MEDIA/DEEP/X.TXT", 0},  // a to z in either case, as the console looks names up
        {"nope", ENOENT},
        {"media/nope", ENOENT},
        {"media/deep/x.txt/below", ENOTDIR},
        {"\xE6\x97\xA5.txt", ENOENT},  // no Windows-1252 form
        {"caf\xE9.txt", ENOENT},       // the image's byte, not its UTF-8 form
        {"caf\xC3\xA9.txt", 0},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st {};
        errno = 0;
        EXPECT_EQ(::stat((m_mnt / c.path).c_str(), &st), c.error == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(::open((m_mnt / "empty.bin").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir((m_mnt / "new").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::unlink((m_mnt / "empty.bin").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(EndByUnmount().code, 0);
}

// A damaged table fails each call that reads it (EIO) with one line on stderr; the server goes
// on and the rest of the tree reads as ever.
TEST_F(MountTest, ADamagedTableFailsThatCallAlone) {
    namespace damaged = pelta::testing::damaged;
    std::vector<std::byte> bytes = pelta::pack::BuildImage(damaged::GameTree());
    const size_t sub = pelta::testing::FindEntry(bytes, "SUB");
    pelta::testing::PutLe16(bytes, sub + 2, damaged::LinkTo(bytes, "DIR", "BRAVO"));
    Mount(Write("damaged.iso", bytes));
    const auto lines = [&] {
        const std::string err = m_server->ErrSoFar();
        return std::count(err.begin(), err.end(), '\n');
    };
    for (int again = 0; again < 2; ++again) {
        DIR* folder = ::opendir((m_mnt / "DIR").c_str());
        ASSERT_NE(folder, nullptr);
        errno = 0;
        EXPECT_EQ(::readdir(folder), nullptr);
        EXPECT_EQ(errno, EIO);
        ::closedir(folder);
        struct stat st {};
        EXPECT_EQ(::stat((m_mnt / "DIR/CAT").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(lines(), 2 * (again + 1));
    }
    const std::string err = m_server->ErrSoFar();
    EXPECT_EQ(err.substr(0, err.find(": damaged image: the directory table at sector ")),
              "xisopelta-cli: " + (m_dir / "damaged.iso").string());
    EXPECT_NE(err.find(" twice (its links form a loop)\n"), std::string::npos) << err;
    std::vector<Entry> root;
    for (const fs::directory_entry& e : fs::directory_iterator(m_mnt))
        root.push_back({e.path().filename().string(), e.is_directory()});
    EXPECT_EQ(root, (std::vector<Entry>{
                        {"ALPHA", false}, {"DEFAULT.XBE", false}, {"DIR", true}, {"ZULU", false}}));
    EXPECT_EQ(ReadAll(m_mnt / "ALPHA"), damaged::Noise(3000, 1));
    EXPECT_EQ(EndByUnmount().code, 0);
}

// An image cut short while it is served (by a program that ignores its lock) fails the reads
// that reach past its new end with one line each, instead of ending the file early.
TEST_F(MountTest, AnImageCutShortWhileServedFailsTheReadsPastItsEnd) {
    const std::vector<std::byte> bytes = StampedImage(Game());
    const fs::path image = Write("game.iso", bytes);
    Mount(image);
    const int fd = ::open((m_mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::resize_file(image, pelta::testing::damaged::DataOf(bytes, "big.bin") + 1000);
    std::string buffer(4096, '\0');
    errno = 0;
    EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 0), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    // The server goes on: the root's table, read before the cut, still lists.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_mnt), fs::directory_iterator()), 5);
    EXPECT_EQ(m_server->ErrSoFar(),
              "xisopelta-cli: " + image.string() +
                  ": Cannot read big.bin: the image holds only 1000 of its 3145851 bytes\n");
    EXPECT_EQ(EndByUnmount().code, 0);
}

// A mount with a file open cannot be unmounted by fusermount3 (it is busy) and keeps serving;
// a signal ends it all the same, unmounting it: the open file's reads then fail at once
// instead of waiting on a server that is gone.
TEST_F(MountTest, ASignalUnmountsWhileAFileIsOpen) {
    const fs::path image = Write("game.iso", StampedImage(Game()));
    const std::string big = Pattern((3 << 20) + 123, 4);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Mount(image);
        const int fd = ::open((m_mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string head(1000, '\0');
        ASSERT_EQ(::read(fd, head.data(), head.size()), 1000);
        EXPECT_NE(Unmount(m_mnt), 0);
        EXPECT_TRUE(IsMountPoint(m_mnt));
        ASSERT_EQ(::pread(fd, head.data(), head.size(), 2 << 20), 1000);
        EXPECT_EQ(head, big.substr(2 << 20, 1000));

        ::kill(m_server->Pid(), signal);
        const CliResult ended = m_server->Wait();
        m_server.reset();
        EXPECT_EQ(ended.code, 128 + signal) << ended.err;
        EXPECT_FALSE(IsMountPoint(m_mnt));
        EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), -1);
        EXPECT_EQ(::close(fd), 0);
    }
}

// A lazy unmount (fusermount3 -u -z) takes the mount away at once while a file is open: the
// open file reads on, and the server ends, as after any unmount, once it is closed.
TEST_F(MountTest, ALazyUnmountLetsAnOpenFileReadOn) {
    Mount(Write("game.iso", StampedImage(Game())));
    const int fd = ::open((m_mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Unmount(m_mnt, true), 0);
    EXPECT_FALSE(IsMountPoint(m_mnt));
    std::string piece(1000, '\0');
    ASSERT_EQ(::pread(fd, piece.data(), piece.size(), 3 << 20), 123);
    EXPECT_EQ(piece.substr(0, 123), Pattern((3 << 20) + 123, 4).substr(3 << 20));
    ::close(fd);
    const CliResult ended = m_server->Wait();
    m_server.reset();
    EXPECT_EQ(ended.code, 0) << ended.err;
}

// --background returns once the image is mounted; the server it leaves ends with the mount,
// letting go of the image.
TEST_F(MountTest, InTheBackgroundItEndsWithTheMount) {
    const fs::path image = Write("game.iso", StampedImage(Game()));
    const CliResult started = pelta::testing::RunCli(
        {.Args = {"mount", "--background", image.string(), m_mnt.string()}, .OwnProcess = true},
        m_dir.Path());
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(IsMountPoint(m_mnt));
    EXPECT_EQ(ReadAll(m_mnt / "media/deep/x.txt"), "x");
    ASSERT_EQ(Unmount(m_mnt), 0);
    // The server held the image locked; once it has ended, the lock is free.
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(WaitFor([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }));
    ::close(fd);
}

// What is refused before anything is mounted, in the program's own words.
TEST(MountCommand, RefusesBeforeMounting) {
    TempDir dir;
    fs::create_directory(dir / "mnt");
    pelta::testing::WriteBytes(dir / "game.iso", pelta::pack::BuildImage(Game()));
    std::vector<std::byte> small = pelta::pack::BuildImage(Game());
    small.resize(67528);
    pelta::testing::WriteBytes(dir / "small.iso", small);
    std::vector<std::byte> rootless = pelta::pack::BuildImage(Game());
    pelta::testing::PutLe32(rootless, pelta::testing::kRootSectorAt, 0x00FFFFFF);
    pelta::testing::WriteBytes(dir / "rootless.iso", rootless);
    const std::string mnt = (dir / "mnt").string();
    struct Case {
        std::string image, folder, message;
    };
    const std::array<Case, 5> cases = {{
        {"game.iso", (dir / "none").string(),
         "Cannot mount on " + (dir / "none").string() + ": No such file or directory"},
        {"game.iso", (dir / "game.iso").string(),
         "Cannot mount on " + (dir / "game.iso").string() + ": Not a directory"},
        {"missing.iso", mnt, "Cannot open file " + (dir / "missing.iso").string()},
        {"small.iso", mnt, "small.iso: not an xISO image: 67528 bytes or less"},
        {"rootless.iso", mnt,
         "rootless.iso: damaged image: the directory table of the root lies at sector 16777215"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image + " on " + c.folder);
        const CliResult r = pelta::testing::RunCli(
            {.Args = {"mount", (dir / c.image).string(), c.folder}}, dir.Path());
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(IsMountPoint(dir / "mnt"));
    }
}

}  // namespace
