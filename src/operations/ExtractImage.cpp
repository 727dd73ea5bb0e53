#include "operations/ExtractImage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/ScopeExit.h"
#include "base/SystemError.h"
#include "image/Partition.h"
#include "image/Walk.h"
#include "operations/CopyFile.h"
#include "operations/ExtractPaths.h"
#include "operations/FileWriters.h"
#include "operations/UploadSteps.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {
namespace {

namespace fs = std::filesystem;

// The program's own folders are this user's alone: they hold the user's game data.
constexpr mode_t kPrivateFolder = S_IRWXU;
// A folder the user names is made as mkdir -p makes it.
constexpr mode_t kUserFolder = S_IRWXU | S_IRWXG | S_IRWXO;

// A Pelta run keeps its local copies in a folder of its own (0700), made afresh beside the Local
// tree and removed when the run ends however it ends, so a Local result is never overwritten or
// deleted by it. For the run's length that folder is the extraction root.
class PrivateStaging {
public:
    explicit PrivateStaging(const fs::path& parent) {
        // A failure here shows as mkdtemp's, with the reason.
        base::MakeFolders(parent, kPrivateFolder);
        std::string pattern = (parent / "pelta-staging-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw base::SystemError("create a staging folder in", parent, errno);
        }
        m_path = pattern;
    }
    ~PrivateStaging() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    PrivateStaging(const PrivateStaging&) = delete;
    PrivateStaging& operator=(const PrivateStaging&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace

class ExtractRun::Actions : public image::WalkActions {
public:
    explicit Actions(ExtractRun& run)
        : m_run(run),
          m_filter(run.m_options.Filter),
          m_wholeFolders(run.m_options.FilterTakesFoldersWhole) {}

    void Folder(const image::WalkStep& step) override {
        m_tableTaken = false;
        if (Skipped(step.Depth())) return;
        if (m_filter && !m_filter(step)) {
            m_skippedFolder = step.Depth();
            return;
        }
        m_tableTaken = true;
        m_run.EnterFolder(step.Entry());
    }
    void File(const image::WalkStep& step) override {
        if (Skipped(step.Depth()) || (m_filter && !m_filter(step))) return;
        m_run.ExtractEntry(step.Entry());
    }
    // What a filter leaves out is not read ahead: a table is handed over only when all of its
    // files are unpacked.
    void Table(const image::Directory& table) override {
        if (!m_filter || (m_wholeFolders && m_tableTaken)) m_run.TableEntered(table);
    }
    void Leave(const image::WalkStep& folder) override {
        if (Skipped(folder.Depth())) return;
        if (folder.Depth() == m_skippedFolder) {
            m_skippedFolder = kNone;
            return;
        }
        m_run.LeaveFolder(folder.Entry());
    }
    bool StopRequested() override { return m_run.Stopping(); }

private:
    static constexpr int32_t kNone = INT32_MAX;
    // Below a folder the filter refused (the walk still reads its tables).
    bool Skipped(int32_t depth) const { return depth > m_skippedFolder; }

    ExtractRun& m_run;
    const std::function<bool(const image::WalkStep&)>& m_filter;
    const bool m_wholeFolders;
    // Whether the table the walk enters next is unpacked: the first one always, then the one of
    // the folder last met, if the filter took it.
    bool m_tableTaken = true;
    int32_t m_skippedFolder = kNone;
};

ExtractRun::ExtractRun(Session& session, RunObserver& observer, RunOptions options,
                       UploadSteps* upload)
    : m_session(session),
      m_observer(observer),
      m_options(std::move(options)),
      m_upload(upload),
      m_root(ExtractRootOf(m_options.Destination)) {}

ExtractOutcome ExtractRun::Run() {
    // The session is busy for exactly as long as the run lasts, whichever way it ends.
    m_session.Running = this;
    const base::ScopeExit running([this] { m_session.Running = nullptr; });
    m_observer.RunStarted(m_options);

    // A completed run closed the image; pressing Extract again extracts the same image afresh.
    if (!m_session.ImageFile) {
        if (m_session.ImagePath.empty()) throw Error("No xISO image is loaded");
        m_session.ImageFile = image::OpenImage(m_session.ImagePath);
    }
    m_copier.emplace(*m_session.ImageFile);
    std::optional<PrivateStaging> staging;
    if (Pelta()) {
        staging.emplace(m_options.StagingParent.empty() ? m_root.parent_path()
                                                        : m_options.StagingParent);
        m_root = staging->Path();
    }
    PrepareRoot();

    if (Pelta()) m_upload->Open(*this);

    // A local run writes its files on workers, the reports coming here in walk order; a Pelta
    // run stages and sends each file in turn. The window waits for its workers' stop with its
    // loop running, and so takes pieces whose stop comes soon even from a slow disk.
    if (!Pelta()) {
        m_writers.emplace(
            *m_session.ImageFile, WritersFor(*m_session.ImageFile), [this] { return Stopping(); },
            m_options.Pace == CopyPace::Stream ? kStreamPiece : kWindowStreamPiece);
    }

    Actions actions(*this);
    image::WalkEnd end = image::WalkEnd::Stopped;
    try {
        end = image::Walk(*m_session.ImageFile, actions);
    } catch (...) {
        // What the walk met stops the run where it was met: the files before it are finished
        // and reported first, and a file among them that failed is the error in its place.
        if (m_writers && !Drain(Until::AllReported)) StopWriters();
        throw;
    }
    if (end == image::WalkEnd::Completed && (!m_writers || Drain(Until::AllReported))) {
        Complete();
        return ExtractOutcome::Completed;
    }
    Abort();
    return ExtractOutcome::Aborted;
}

// Hands the workers' reports to the observer in walk order, the loop running while it waits for
// them, until there is room for another file or all is reported. False when the run is asked to
// stop meanwhile.
bool ExtractRun::Drain(Until until) {
    // Short enough that the loop, the progress line and a signal are seen far more often than
    // a person notices.
    constexpr std::chrono::milliseconds kWait{10};
    if (until == Until::AllReported) m_writers->AllAdded();
    for (;;) {
        m_writers->Deliver(m_observer);
        if (until == Until::AllReported ? m_writers->Idle() : !m_writers->Full()) return true;
        m_observer.Pump();
        if (Stopping()) return false;
        m_writers->Wait(kWait);
    }
}

// The loop runs while the workers finish their pieces.
void ExtractRun::StopWriters() {
    m_writers->Stop([this] { m_observer.Pump(); });
}

// The folder the next file goes in, open for the workers as long as any of its files needs it.
std::shared_ptr<const base::UniqueFd> ExtractRun::FolderForFiles() {
    if (!m_filesFolder || m_filesFolderPath != m_workFolder) {
        const int dir = m_folders.Open(m_root, m_workFolder);
        const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw base::SystemError("enter", m_workFolder, errno);
        m_filesFolder = std::make_shared<const base::UniqueFd>(fd);
        m_filesFolderPath = m_workFolder;
    }
    return m_filesFolder;
}

// The root exists before anything is written (root files would otherwise have nowhere to go).
void ExtractRun::PrepareRoot() {
    if (const int err = base::MakeFolders(
            m_root, m_options.PrivateDestination ? kPrivateFolder : kUserFolder)) {
        throw base::SystemError("create folder", m_root, err);
    }
    m_workFolder = m_root;
}

void ExtractRun::Complete() {
    m_writers.reset();
    m_filesFolder.reset();
    m_folders.Close();
    if (Pelta()) m_upload->WrapUp(m_session.TotalSize);
    m_copier.reset();
    m_session.ImageFile.reset();
    m_observer.RunCompleted(m_options.Mode);
}

void ExtractRun::Abort() {
    if (Pelta()) m_upload->Close();
    // The workers cut their files (removing them) before anything is reported.
    if (m_writers) StopWriters();
    m_writers.reset();
    // Either answer leaves nothing of this run for the next one (a run starts from nothing);
    // Cancel only keeps Extract disabled until the next mode choice.
    const bool confirmed = m_observer.RunAborted(CloseRequested());
    m_copier.reset();
    if (confirmed) m_observer.AbortSettled(m_session.ImageFile != nullptr);
}

// The workers' reader is told where the table's files lie as soon as the walk has the table, not
// file by file as they are queued: on an image whose files do not lie in walk order, the files
// queued first may lie anywhere in the folder's stretch, each read alone.
void ExtractRun::TableEntered(const image::Directory& table) {
    if (!m_writers || !m_writers->ReadsAhead()) return;
    std::vector<FileWriters::Extent> files;
    image::DirEntry entry;
    for (size_t i = 0; i < table.Count(); ++i) {
        table.Get(i, entry);
        if (!entry.IsFolder() && entry.FileSize > 0)
            files.push_back({entry.StartSector * image::kSectorSize, entry.FileSize});
    }
    m_writers->Expect(std::move(files));
}

void ExtractRun::EnterFolder(const image::DirEntry& entry) {
    const std::string name = LocalName(entry);
    const fs::path path = m_workFolder / name;
    const int dir = m_folders.Open(m_root, m_workFolder);
    if (::mkdirat(dir, name.c_str(), 0777) == 0) {
        if (m_writers) {
            m_writers->AddFolder(name);
        } else {
            m_observer.FolderCreated(name);
        }
    } else {
        const int err = errno;
        if (err != EEXIST) throw base::SystemError("create directory", path, err);
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw base::SystemError("enter", path, errno);
        if (S_ISLNK(st.st_mode)) {
            throw Error(
                fmt::format("Directory {} is a symbolic link: it is not followed", path.string()));
        }
        if (!S_ISDIR(st.st_mode))
            throw Error(fmt::format("Directory {} already exists!", path.string()));
    }
    m_workFolder = path;
    if (Pelta()) m_upload->EnterFolder(entry);
}

void ExtractRun::ExtractEntry(const image::DirEntry& entry) {
    if (!m_session.ImageFile || !m_copier) throw Error("No xISO image is open");
    FileJob job;
    job.Name = LocalName(entry);
    const fs::path path = m_workFolder / job.Name;
    job.Path = path.string();
    job.EntryName = (WorkFolderInRoot(m_root, m_workFolder) / job.Name).lexically_normal().string();
    job.Pos = entry.StartSector * image::kSectorSize;
    job.Size = entry.FileSize;
    if (IsDefaultXbe(entry.RawName()) && m_options.Title && !m_options.Title->empty())
        job.Title = &*m_options.Title;
    job.Folder = FolderForFiles();

    if (m_writers) {
        if (!Drain(Until::Room)) return;
        m_writers->AddFile(std::move(job));
        // Whatever is done already is reported now, not when the queue is next full.
        m_writers->Deliver(m_observer);
        m_observer.Pump();
        return;
    }

    // A Pelta run stages the file between its pumps, sends it and deletes it.
    CopySteps steps;
    steps.Pump = [this] { m_observer.Pump(); };
    steps.Stop = [this] { return Stopping(); };
    steps.Progress = [this, &entry](int64_t copied) {
        m_observer.BytesCopied(copied, entry.FileSize);
    };
    steps.TargetPath = job.Path;
    steps.EntryName = job.EntryName;
    // A cut-short file would look whole under its normal name: it is gone already.
    // Empty files are created too, so that the local tree is the image's tree.
    const auto created = [&] {
        if (entry.FileSize > 0) m_observer.FileStarted(job.Name, entry.FileSize);
    };
    if (!WriteLocalFile(*m_copier, job, steps, created)) return;

    const int dir = job.Folder->Get();
    m_upload->SendFile(path, entry);
    if (::unlinkat(dir, job.Name.c_str(), 0) != 0) throw base::SystemError("delete", path, errno);
}

// Going back up once a folder's table is finished, on the console too while connected.
void ExtractRun::LeaveFolder(const image::DirEntry& folder) {
    if (WorkFolderInRoot(m_root, m_workFolder) == ".") {
        throw Error(fmt::format("Cannot go up from {}: it is the extraction folder",
                                m_workFolder.string()));
    }
    const fs::path parent = m_workFolder.parent_path();
    if (Pelta() && m_upload->LeaveFolder()) {
        m_workFolder = parent;
        const std::string name = LocalName(folder);
        const int dir = m_folders.Open(m_root, m_workFolder);
        // A folder that still holds files stays where it is.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
            errno != EEXIST) {
            throw base::SystemError("remove folder", m_workFolder / name, errno);
        }
    } else {
        m_workFolder = parent;
    }
}

ExtractOutcome RunExtraction(Session& session, RunObserver& observer, const RunOptions& options) {
    // The image and its state are single: a second run from inside a running one would tear
    // them apart.
    if (session.ExtractRunning()) return ExtractOutcome::Refused;
    // A title the XBE cannot hold is refused before anything is written.
    if (options.Title && !options.Title->empty()) EncodeXbeTitle(*options.Title);
    ExtractRun run(session, observer, options);
    return run.Run();
}

}  // namespace pelta::operations
