#include "operations/ExtractImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "image/Error.h"
#include "image/FileSource.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/CopyFile.h"
#include "operations/ExtractPaths.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtractedText = "xISO image extracted.";
constexpr std::string_view kAbortQuestion =
    "User aborted xISO operation.\rManually delete the files in Pelta temp dir (and on the Xbox)!";

// Abort and closing the window both end the run at its next test.
bool Stopping(const Session& session) {
    return session.AbortRequested || session.CloseRequested;
}

// Marks the session busy for exactly as long as one run lasts, whichever way it ends.
class RunningFlag {
public:
    explicit RunningFlag(Session& session) : m_session(session) { m_session.ExtractRunning = true; }
    ~RunningFlag() { m_session.ExtractRunning = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

private:
    Session& m_session;
};

// The root table's place, read again from the volume descriptor without checking its identifiers.
image::RootLocation ReadRootPlace(image::BlockSource& source) {
    if (source.Size() < image::kDescriptorOffset + 28) {
        throw DamagedImage("The image is too short to hold a volume descriptor");
    }
    return image::ReadRootLocation(source);
}

void AddProgress(Session& session, Frontend& ui, int64_t kilobytes) {
    const int64_t next = BarOf(session, Bar::ProgressBar1).Position + kilobytes;
    SetBarPosition(session, ui, Bar::ProgressBar1,
                   static_cast<int32_t>(std::min<int64_t>(next, INT32_MAX)));
}

[[noreturn]] void ThrowSystem(std::string_view what, const fs::path& path, int err) {
    throw Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Replaces whatever sits at name by a new, empty file. Unlinking first means neither a
// symbolic link nor a hard link planted there leads the write out of the folder.
int CreateLocalFile(int dir, const std::string& name, const fs::path& path) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        ThrowSystem("Cannot create file", path, errno);
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) ThrowSystem("Cannot create file", path, errno);
    return fd;
}

// Drops a file whose copy failed, so that no truncated or padded file stays behind.
void DiscardLocalFile(Session& session, int dir, const std::string& name) {
    session.OutputFile.Reset();
    session.CopyBuffer.clear();
    ::unlinkat(dir, name.c_str(), 0);
}

// Going back up once a folder's table is finished, on the console too while connected.
void LeaveFolder(Session& session, int32_t depth) {
    if (WorkFolderInRoot(session) == ".") {
        throw Error(fmt::format("Cannot go up from {}: it is the extraction folder",
                                session.WorkFolder.string()));
    }
    const fs::path parent = session.WorkFolder.parent_path();
    if (session.Console != nullptr && session.Console->Connected()) {
        session.Console->LeaveFolder();
        session.WorkFolder = parent;
        const std::string name =
            LocalName(session.Walk.EntryStack.at(static_cast<size_t>(depth - 1)));
        const image::UniqueFd dir = OpenWorkFolder(session);
        // A folder that still holds files stays where it is.
        if (::unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
            errno != EEXIST) {
            ThrowSystem("Cannot remove folder", session.WorkFolder / name, errno);
        }
    } else {
        session.WorkFolder = parent;
    }
}

class ExtractActions : public image::WalkActions {
public:
    ExtractActions(Session& session, Frontend& ui, const EntryFilter& filter)
        : m_session(session), m_ui(ui), m_filter(filter) {}

    void Folder(image::WalkState& state) override {
        if (Skipped(state.Depth)) return;
        if (m_filter && !m_filter(state)) {
            m_skippedFolder = state.Depth;
            return;
        }
        EnterFolder(m_session, m_ui, state.Depth);
    }
    void File(image::WalkState& state) override {
        if (Skipped(state.Depth) || (m_filter && !m_filter(state))) return;
        ExtractEntry(m_session, m_ui, state.Depth);
    }
    void Leave(image::WalkState& state) override {
        // The table of EntryStack[Depth - 1] is finished.
        if (Skipped(state.Depth - 1)) return;
        if (state.Depth - 1 == m_skippedFolder) {
            m_skippedFolder = kNone;
            return;
        }
        LeaveFolder(m_session, state.Depth);
    }
    bool StopRequested() override { return Stopping(m_session); }

private:
    static constexpr int32_t kNone = INT32_MAX;
    // Below a folder the filter refused (the walk still reads its tables).
    bool Skipped(int32_t depth) const { return depth > m_skippedFolder; }

    Session& m_session;
    Frontend& m_ui;
    const EntryFilter& m_filter;
    int32_t m_skippedFolder = kNone;
};

// The root exists before anything is written (root files would otherwise have nowhere to go),
// and WorkFolder lies inside it.
void PrepareRoot(Session& session) {
    const fs::path root = ExtractRootOf(session);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw Error(fmt::format("Cannot create folder {}: {}", root.string(), ec.message()));
    bool inside = !session.WorkFolder.empty();
    if (inside) {
        try {
            session.WorkFolder = (root / WorkFolderInRoot(session)).lexically_normal();
            if (!session.WorkFolder.has_filename())
                session.WorkFolder = session.WorkFolder.parent_path();
        } catch (const Error&) {
            inside = false;
        }
    }
    if (!inside) session.WorkFolder = root;
}

void Complete(Session& session, Frontend& ui) {
    const Mode mode = ui.GetMode();
    if (mode == Mode::Local) {
        ui.SetEnabled(Control::Timer1, false);
        ui.Info(kExtractedText);
        ui.SetText(Text::Status0, "Done!");
    } else if (mode == Mode::Pelta && session.Console != nullptr) {
        session.Console->WrapUp();
    }
    session.ImageFile.reset();
    session.CopyBuffer = {};
    SetBarPosition(session, ui, Bar::ProgressBar1, 0);
    SetBarPosition(session, ui, Bar::ProgressBar3, 0);
    session.Walk.Depth = -1;
}

void Abort(Session& session, Frontend& ui) {
    if (session.Console != nullptr && session.Console->Connected()) session.Console->Close();
    ui.SetText(Text::Status0, "Aborted.");
    ui.SetText(Text::Status1, "Aborted.");
    SetBarPosition(session, ui, Bar::ProgressBar1, 0);
    SetBarPosition(session, ui, Bar::ProgressBar2, 0);
    SetBarPosition(session, ui, Bar::ProgressBar3, 0);
    ui.SetText(Text::Label16, "Average speed: ");
    ui.SetEnabled(Control::Timer1, false);
    // A window that is closing has already had its answer.
    const bool confirmed = session.CloseRequested || ui.AskOkCancel(kAbortQuestion);
    if (!confirmed) return;
    session.WorkFolder = ExtractRootOf(session);
    session.CopyBuffer = {};
    session.OutputFile.Reset();
    session.AbortRequested = false;
    if (session.ImageFile) ui.SetEnabled(Control::ExtractButton, true);
}

}  // namespace

ExtractOutcome RunExtraction(Session& session, Frontend& ui, const EntryFilter& filter) {
    // The walk state is single: a second run from inside a running one would tear it apart.
    if (session.ExtractRunning) return ExtractOutcome::Refused;
    const RunningFlag running(session);

    ui.Focus(Control::ExtractButton);
    ui.SetText(Text::Label18, "Elapsed: ");
    session.ExtractStart = ui.Now();
    ui.SetEnabled(Control::Timer1, true);
    ui.SetEnabled(Control::AbortButton, true);

    // A completed run closed the image; pressing Extract again extracts the same image afresh.
    if (!session.ImageFile) {
        if (session.ImagePath.empty()) throw Error("No xISO image is loaded");
        session.ImageFile = image::FileSource::Open(session.ImagePath);
    }
    PrepareRoot(session);

    if (ui.GetMode() == Mode::Pelta && session.Console != nullptr) session.Console->Open();

    session.Walk.ResetTables();
    session.Walk.TableStart = 0;
    const image::RootLocation root = ReadRootPlace(*session.ImageFile);
    session.Walk.TableSectors[0] = root.Sector;

    ExtractActions actions(session, ui, filter);
    if (image::Walk(*session.ImageFile, session.Walk, root.Size, actions) ==
        image::WalkEnd::Completed) {
        Complete(session, ui);
        return ExtractOutcome::Completed;
    }
    Abort(session, ui);
    return ExtractOutcome::Aborted;
}

void RequestAbort(Session& session, Frontend& ui) {
    session.AbortRequested = true;
    ui.SetEnabled(Control::ExtractButton, false);
    ui.SetEnabled(Control::AbortButton, false);
    ui.Pump();
}

void EnterFolder(Session& session, Frontend& ui, int32_t depth) {
    const image::DirEntry& entry = session.Walk.EntryStack.at(static_cast<size_t>(depth));
    const std::string name = LocalName(entry);
    const fs::path path = session.WorkFolder / name;
    const image::UniqueFd dir = OpenWorkFolder(session);
    if (::mkdirat(dir.Get(), name.c_str(), 0777) == 0) {
        ui.SetText(Text::Status0, "Creating dir " + name + "...");
        ui.Repaint(Text::Status0);
    } else {
        const int err = errno;
        if (err != EEXIST) ThrowSystem("Cannot create directory", path, err);
        struct stat st {};
        if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowSystem("Cannot enter", path, errno);
        if (S_ISLNK(st.st_mode)) {
            throw Error(
                fmt::format("Directory {} is a symbolic link: it is not followed", path.string()));
        }
        if (!S_ISDIR(st.st_mode))
            throw Error(fmt::format("Directory {} already exists!", path.string()));
    }
    session.WorkFolder = path;
    if (!session.AbortRequested && ui.GetMode() == Mode::Pelta && session.Console != nullptr) {
        session.Console->EnterFolder(entry.RawName());
    }
}

void ExtractEntry(Session& session, Frontend& ui, int32_t depth) {
    const image::DirEntry& entry = session.Walk.EntryStack.at(static_cast<size_t>(depth));
    const std::string name = LocalName(entry);
    if (!session.ImageFile) throw Error("No xISO image is open");
    const fs::path path = session.WorkFolder / name;
    const image::UniqueFd dir = OpenWorkFolder(session);

    // Empty files are created too, so that the local tree is the image's tree.
    session.OutputFile.Reset(CreateLocalFile(dir.Get(), name, path));
    if (entry.FileSize > 0) {
        const std::string size = std::to_string(entry.FileSize);
        ui.SetText(Text::Status0, "");
        ui.SetText(Text::Status0, "Extracting " + name + " (" + size + ") bytes...");
        ui.Repaint(Text::Status0);

        int64_t shownKb = 0;
        CopySteps steps;
        steps.Pump = [&ui] { ui.Pump(); };
        steps.Stop = [&session] { return Stopping(session); };
        steps.Progress = [&](int64_t copied) {
            const int64_t kb = copied / 1024;
            if (kb > shownKb) AddProgress(session, ui, kb - shownKb);
            shownKb = std::max(shownKb, kb);
        };
        steps.TargetPath = path.string();
        steps.EntryName = (WorkFolderInRoot(session) / name).lexically_normal().string();
        CopyEnd end = CopyEnd::Done;
        try {
            end =
                CopyFromImage(*session.ImageFile, entry.StartSector * image::kSectorSize,
                              entry.FileSize, session.OutputFile.Get(), session.CopyBuffer, steps);
        } catch (...) {
            DiscardLocalFile(session, dir.Get(), name);
            throw;
        }
        // Stopped: the half-written file stays open until the abort box is answered.
        if (end == CopyEnd::Stopped) return;
    }
    if (session.OutputFile.Reset() != 0) {
        const int err = errno;
        DiscardLocalFile(session, dir.Get(), name);
        ThrowSystem("Cannot close", path, err);
    }
    session.CopyBuffer.clear();

    if (IsDefaultXbe(entry.RawName()) && ui.TitleChecked()) {
        const std::string title = ui.FieldText(Field::RenXBEEdit);
        if (!title.empty()) WriteXbeTitle(path, title);
    }

    if (ui.GetMode() == Mode::Pelta && session.Console != nullptr) {
        session.Console->SendFile(path, entry.RawName());
        if (::unlinkat(dir.Get(), name.c_str(), 0) != 0) ThrowSystem("Cannot delete", path, errno);
    }
}

}  // namespace pelta::operations
