// The libfuse glue of `mount`: each request of the kernel handed to the image's file system.
#define FUSE_USE_VERSION 35
#include "cli/FuseServer.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/ostream.h>

#include "base/Error.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "cli/InterruptGuard.h"

namespace pelta::cli {
namespace {

// The image does not change while it is served (it is held locked), so the kernel may keep
// what it was told for as long as it likes.
constexpr double kCacheSeconds = 86400.0;
// The largest read the kernel asks for, and the size files name as the one they prefer
// (st_blksize, which cat and cp take): a read costs a round trip, so fewer and larger ones are
// faster, but a reply handed on by splice must fit in a pipe with its header, and a pipe holds
// at most 1 MiB unless the system is told otherwise (a power of two: readers round up to one).
constexpr size_t kLargestRead = size_t{512} << 10;
constexpr blksize_t kPreferredRead = kLargestRead;
// A folder's preferred size is what the C library sizes its listing buffer by (32 KiB at the
// least), and the kernel allocates a buffer that large for each listing it asks for: 32 KiB
// holds about 200 entries, and 512 KiB cost more to allocate, listing after listing, than the
// round trips it saved (ls -R of a fresh mount of 200 folders took a quarter longer).
constexpr blksize_t kFolderBlock = blksize_t{32} << 10;

// What every request needs. The loop runs on one thread, so one request at a time uses it.
struct Served {
    operations::ImageFileSystem& Fs;
    std::ostream& Err;
    std::string ImageShown;
    uid_t Uid = 0;
    gid_t Gid = 0;
    bool FoldersUnopened = false;  // the kernel lists a folder without opening it
    // The one buffer replies are made in, grown to the largest asked for and never cleared:
    // clearing 32 KiB for each listing took a quarter of the server's time.
    std::vector<char> Reply{};

    char* BufferOf(size_t size) {
        if (Reply.size() < size) Reply.resize(size);
        return Reply.data();
    }

    void Report(std::string_view message) const {
        fmt::print(Err, "xisopelta-cli: {}: {}\n", ImageShown, base::PrintableMessage(message));
        Err.flush();
    }
};

Served& ServedOf(fuse_req_t req) {
    return *static_cast<Served*>(fuse_req_userdata(req));
}

// Runs answer, which replies on success; a failure is answered EIO and told in one line.
template <class F>
void Answer(fuse_req_t req, F&& answer) {
    Served& served = ServedOf(req);
    try {
        answer(served);
        return;
    } catch (const Error& e) {
        served.Report(e.what());
    } catch (const std::exception& e) {
        served.Report(std::string("unexpected failure: ") + e.what());
    }
    fuse_reply_err(req, EIO);
}

struct stat StatOf(const Served& served, const operations::FsNode& node) {
    struct stat st {};
    st.st_ino = node.Inode;
    st.st_mode = node.Folder ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    // 1 for a folder too: it says "not counted", so no tool takes it for a folder without
    // folders.
    st.st_nlink = 1;
    st.st_uid = served.Uid;
    st.st_gid = served.Gid;
    st.st_size = node.Size;
    st.st_blocks = (node.Size + 511) / 512;
    st.st_blksize = node.Folder ? kFolderBlock : kPreferredRead;
    const operations::FsTime time = served.Fs.Time();
    st.st_mtim = {static_cast<time_t>(time.Seconds), time.Nanoseconds};
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
    return st;
}

void LookUp(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Answer(req, [&](Served& served) {
        fuse_entry_param e{};
        e.entry_timeout = kCacheSeconds;  // also for a name that is not there
        if (const std::optional<operations::FsNode> node = served.Fs.LookUp(parent, name)) {
            e.ino = node->Inode;
            e.attr = StatOf(served, *node);
            e.attr_timeout = kCacheSeconds;
        }
        fuse_reply_entry(req, &e);
    });
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    ServedOf(req).Fs.Forget(ino, count);
    fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) ServedOf(req).Fs.Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void GetAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Answer(req, [&](Served& served) {
        const std::optional<operations::FsNode> node = served.Fs.Node(ino);
        if (!node) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const struct stat st = StatOf(served, *node);
        fuse_reply_attr(req, &st, kCacheSeconds);
    });
}

// Folders are not opened: each part of a listing is read from the folder's table, which the
// file system keeps while it is browsed, so opening and releasing a folder would only cost the
// kernel two more round trips for each.
void OpenDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    if (ServedOf(req).FoldersUnopened) {
        fuse_reply_err(req, ENOSYS);  // the kernel takes it once for all folders
        return;
    }
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

// A listing's entry as the kernel takes it: its name, number and kind, and for a folder with
// plus also what a lookup of it would give, so that entering it costs no lookup (a file's is
// left out: it would make the kernel hold a node for every file listed).
template <bool Plus>
void List(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset) {
    Answer(req, [&](Served& served) {
        const std::shared_ptr<const operations::FsListing> listing = served.Fs.List(ino);
        char* const buffer = served.BufferOf(size);
        size_t used = 0;
        // Place 0 is ".", 1 "..", then the table's entries; each names the place after it.
        const off_t end = static_cast<off_t>(listing->Count()) + 2;
        for (off_t place = std::max<off_t>(offset, 0); place < end; ++place) {
            fuse_entry_param e{};
            std::string name;
            if (place < 2) {
                name = place == 0 ? "." : "..";
                e.attr.st_ino = place == 0 ? listing->Folder() : listing->Parent();
                e.attr.st_mode = S_IFDIR;
            } else {
                const size_t i = static_cast<size_t>(place - 2);
                name = listing->Name(i);
                const operations::FsNode node = listing->Node(i);
                e.attr.st_ino = node.Inode;
                e.attr.st_mode = node.Folder ? S_IFDIR : S_IFREG;
                // Held only once it is sure to fit: the kernel counts only what it receives.
                if (Plus && node.Folder &&
                    fuse_add_direntry_plus(req, nullptr, 0, name.c_str(), &e, 0) <= size - used) {
                    e.ino = served.Fs.Hold(*listing, i).Inode;
                    e.attr = StatOf(served, node);
                    e.attr_timeout = kCacheSeconds;
                    e.entry_timeout = kCacheSeconds;
                }
            }
            char* at = buffer + used;
            const size_t need =
                Plus ? fuse_add_direntry_plus(req, at, size - used, name.c_str(), &e, place + 1)
                     : fuse_add_direntry(req, at, size - used, name.c_str(), &e.attr, place + 1);
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buffer, used);
    });
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    List<false>(req, ino, size, offset);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    List<true>(req, ino, size, offset);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    Answer(req, [&](Served& served) {
        served.Fs.Open(ino);
        // Read past the kernel's cache of the mount: filling it costs the reader more than the
        // whole round trip (a page at a time), and the image's own pages are cached anyway. A
        // private map of a file still works; a shared one is refused (ENODEV).
        fi->direct_io = 1;
        fi->noflush = 1;
        fuse_reply_open(req, fi);
    });
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    Answer(req, [&](Served& served) {
        // An image read as it lies goes from its file to the kernel by splice: the reader's
        // buffer is then filled from the image's cached pages in one copy instead of two (one
        // into ours, one out of it).
        if (const std::optional<operations::FsFileBytes> bytes =
                served.Fs.FileBytes(ino, offset, size)) {
            fuse_bufvec data = FUSE_BUFVEC_INIT(bytes->Size);
            data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            data.buf[0].fd = bytes->Fd;
            data.buf[0].pos = bytes->Position;
            fuse_reply_data(req, &data, fuse_buf_copy_flags{});
            return;
        }
        char* const buffer = served.BufferOf(size);
        const size_t n =
            served.Fs.Read(ino, offset, std::span(reinterpret_cast<std::byte*>(buffer), size));
        fuse_reply_buf(req, buffer, n);
    });
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
    const Served& served = ServedOf(req);
    struct statvfs st {};
    st.f_bsize = 2048;
    st.f_frsize = 2048;
    st.f_blocks = static_cast<fsblkcnt_t>((served.Fs.ImageSize() + 2047) / 2048);
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void Init(void* data, fuse_conn_info* conn) {
    // Without it libfuse reads what a read hands on into a buffer of its own first.
    if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) conn->want |= FUSE_CAP_SPLICE_WRITE;
    conn->max_read = kLargestRead;  // as the mount's max_read says
    static_cast<Served*>(data)->FoldersUnopened =
        (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
}

// libfuse's own messages (a mount that fails, say) in the program's shape.
std::ostream* g_log = nullptr;
void Log(fuse_log_level, const char* format, va_list args) {
    if (g_log == nullptr) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    fmt::print(*g_log, "xisopelta-cli: {}\n", base::PrintableMessage(line));
    g_log->flush();
}

// The name mount tables show for the file system: the image's file name, with anything but
// letters, digits and ".-_+" replaced, so that no name can add a mount option.
std::string FsName(const std::string& image) {
    std::string name = std::filesystem::path(image).filename().string().substr(0, 64);
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '+';
        if (!plain) c = '_';
    }
    return name.empty() ? "xisopelta" : name;
}

// How long the loop keeps asking for the next request after answering one before it sleeps:
// a reader's next read and a listing's next part come within microseconds of the answer, and a
// server woken from sleep for each cost more than that (on a virtual machine most of all). A
// burst of requests costs at most this much more of one processor; an idle mount costs none.
constexpr auto kAwake = std::chrono::microseconds(200);

// Serves requests until the file system is unmounted (0) or a signal comes, or the connection
// fails (-errno). One thread: a reader's next read waits for its last one anyway, and a
// compressed image's source takes its readers one at a time.
int Loop(fuse_session* session) {
    fuse_buf request{};
    const base::ScopeExit release([&] { std::free(request.mem); });
    const int device = fuse_session_fd(session);
    // Asked without waiting while awake; poll waits otherwise.
    const int flags = ::fcntl(device, F_GETFL);
    if (flags < 0 || ::fcntl(device, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
    std::array<pollfd, 2> waits = {{{device, POLLIN, 0}, {InterruptGuard::Wakeup(), POLLIN, 0}}};
    auto awakeUntil = std::chrono::steady_clock::time_point{};
    while (!fuse_session_exited(session) && !InterruptGuard::Requested()) {
        if (std::chrono::steady_clock::now() >= awakeUntil) {
            if (::poll(waits.data(), waits.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            if (waits[1].revents != 0) break;
            if (waits[0].revents == 0) continue;
        }
        // 0 once unmounted (libfuse marks the session ended); an unmount that lands while a
        // request is under way (a lazy one, once the last file closes), or an abort through
        // /sys/fs/fuse/connections, ends it as aborted: unmounted all the same.
        const int got = fuse_session_receive_buf(session, &request);
        if (got == -EINTR || got == -EAGAIN) continue;
        if (got == -ECONNABORTED) return 0;
        if (got <= 0) return got;
        fuse_session_process_buf(session, &request);
        awakeUntil = std::chrono::steady_clock::now() + kAwake;
    }
    return 0;
}

}  // namespace

int ServeImage(operations::ImageFileSystem& fs, const ServeOptions& options, std::ostream& err) {
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = LookUp;
    ops.forget = Forget;
    ops.forget_multi = ForgetMany;
    ops.getattr = GetAttributes;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    ops.release = Release;
    ops.statfs = StatFs;

    const std::string shown = base::PrintableUtf8(options.ImageName);
    Served served{fs, err, shown, ::getuid(), ::getgid()};
    g_log = &err;
    fuse_set_log_func(Log);
    const base::ScopeExit quiet([] {
        fuse_set_log_func(nullptr);
        g_log = nullptr;
    });

    const std::string mountOptions =
        fmt::format("ro,default_permissions,max_read={},subtype=xisopelta,fsname={}", kLargestRead,
                    FsName(options.ImageName));
    std::vector<std::string> words = {"xisopelta-cli", "-o", mountOptions};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &served);
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        fmt::print(err, "xisopelta-cli: cannot start a FUSE session\n");
        return 1;
    }
    const std::unique_ptr<fuse_session, void (*)(fuse_session*)> owned(session,
                                                                       fuse_session_destroy);
    // Ours, not libfuse's: its handlers only set a flag that its loop looks at between reads,
    // so a signal that came just before the loop's next read, or that another thread took (a
    // compressed image's decoding threads), was lost, and the mount stayed.
    const InterruptGuard interrupt;
    if (fuse_session_mount(session, options.Folder.c_str()) != 0) {
        fmt::print(err, "xisopelta-cli: cannot mount {} on {}\n", shown,
                   base::PrintableUtf8(options.Folder.string()));
        return 1;
    }
    const std::string folder = base::PrintableUtf8(options.Folder.string());
    if (options.Announce && options.Background)
        fmt::print(err, "Serving {} on {}; unmount it with fusermount3 -u {}\n", shown, folder,
                   folder);
    else if (options.Announce)
        fmt::print(err, "Serving {} on {}; end with Ctrl-C or fusermount3 -u {}\n", shown, folder,
                   folder);
    err.flush();
    // Detaching forks: the parent leaves once the child has taken over the mount.
    if (options.Background && fuse_daemonize(0) != 0) {
        fuse_session_unmount(session);
        return 1;
    }
    const int end = Loop(session);
    fuse_session_unmount(session);
    if (InterruptGuard::Requested()) return InterruptGuard::ExitCode();
    if (end < 0) {
        fmt::print(err, "xisopelta-cli: the FUSE connection failed: {}\n",
                   base::PrintableMessage(std::system_category().message(-end)));
        return 1;
    }
    return 0;
}

}  // namespace pelta::cli
