/*
 * Drives one FTP conversation of an upload: it connects, enters the partition and game folders,
 * makes folders, stores files and closes. Open or Join comes first. During a store the client's
 * events lead back into WorkBegin, Work and WorkEnd, which turn byte counts into figures for the
 * observer, while m_progress gathers what was stored or skipped. m_path mirrors the folder below
 * the game folder and follows each move only after it succeeded, so EnterPath can work out the way
 * from it. Open, EnterFolder, Send and LeaveFolder swallow FtpStopped; Join and EnterPath let it
 * through.
 */
#include "transfer/ConsoleTransfer.h"

#include <exception>
#include <utility>

#include <fmt/core.h>

#include "base/Printable.h"

namespace pelta::transfer {

namespace {

// A refusal's text with what it was about on a line of its own after it.
std::string NamingItsSubject(std::string text, std::string_view subject) {
    // The line break is added only where the text lacks one; an empty text gives the subject
    // alone.
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + std::string(subject);
}

constexpr std::chrono::milliseconds kFolderRetryPause{250};

}  // namespace

GameFolderExists::GameFolderExists(const std::string& folder)
    : FtpError(fmt::format("The game folder \"{}\" exists on the console already.",
                           base::PrintableCp1252(folder))) {}

ConsoleTransfer::ConsoleTransfer(ConsoleObserver& observer, uint16_t port, FtpOptions options)
    : m_observer(observer), m_port(port), m_client(options) {
    FtpEvents& events = m_client.Events();
    events.Pump = [this] { m_observer.Pump(); };
    events.WorkBegin = [this](int64_t size) { WorkBegin(size); };
    events.Work = [this](int64_t sent) { Work(sent); };
    events.WorkEnd = [this] { WorkEnd(); };
    // Reads m_stopping at each call, so a function set later by Open or SetStopping takes effect;
    // while none is set, nothing is stopped.
    events.Stop = [this] { return m_stopping && m_stopping(); };
}

bool ConsoleTransfer::Connected() const {
    return m_client.Connected();
}

void ConsoleTransfer::Open(const ConsoleSettings& settings, std::function<bool()> stopping) {
    m_stopping = std::move(stopping);
    m_progress.Reset();
    m_sizeUnknownNoted = false;
    m_sizeUnreadableNoted = false;
    m_observer.ConsoleConnecting(settings.Host, m_port);
    try {
        OpenSteps(settings);
    } catch (const FtpStopped&) {
        // Stopped by the stop request, which the extraction acts on at its next test.
    }
}

void ConsoleTransfer::OpenSteps(const ConsoleSettings& settings) {
    m_path.clear();
    m_client.Connect(settings.Host, m_port, settings.Login, settings.Password);
    // Open reports nothing in this case; its caller has to ask Connected().
    if (!m_client.Connected()) return;
    m_observer.ConsoleConnected();
    EnterPartition(settings);
    // The handler takes refusals of both MKD and CWD. GameFolderExists derives from FtpError, not
    // from FtpRefusal, so it passes through with its own text.
    try {
        EnterGameFolder(settings.GameFolder);
    } catch (const FtpRefusal& e) {
        throw GameFolderRefused(
            NamingItsSubject(e.what(), fmt::format("(game folder \"{}\" in \"{}\")",
                                                   base::PrintableCp1252(settings.GameFolder),
                                                   base::PrintableCp1252(settings.Partition))));
    }
    m_observer.ConsoleFolder(m_client.CurrentDir());
}

void ConsoleTransfer::EnterPartition(const ConsoleSettings& settings) {
    // A server's refusal ("File exists.", "No such file or directory.") does not say of what:
    // the folder follows its text.
    try {
        m_client.ChangeDir(settings.Partition);
    } catch (const FtpRefusal& e) {
        throw FtpRefusal(NamingItsSubject(
            e.what(),
            fmt::format("(partition folder \"{}\")", base::PrintableCp1252(settings.Partition))));
    }
}

// Sends no MKD, so the game folder must exist by now. Unlike Open it takes no stop function:
// SetStopping has to be called before it if the join is to be stoppable.
void ConsoleTransfer::Join(const ConsoleSettings& settings) {
    m_progress.Reset();
    m_sizeUnknownNoted = false;
    m_sizeUnreadableNoted = false;
    m_path.clear();
    m_client.Connect(settings.Host, m_port, settings.Login, settings.Password);
    EnterPartition(settings);
    ChangeInto(settings.GameFolder);
}

// From a/b/c to a/d the common part is 1: two CDUPs lead to a, then one CWD enters d. m_path
// changes after each single move, so it still matches the console's folder when a later move
// throws. The folders are entered, not made, so they must exist.
void ConsoleTransfer::EnterPath(std::span<const std::string> path) {
    size_t common = 0;
    while (common < m_path.size() && common < path.size() && m_path[common] == path[common])
        ++common;
    while (m_path.size() > common) {
        m_client.ChangeDirUp();
        m_path.pop_back();
    }
    for (; common < path.size(); ++common) {
        ChangeInto(path[common]);
        m_path.push_back(path[common]);
    }
}

void ConsoleTransfer::EnterFolder(std::string_view rawName) {
    try {
        // A stop in here skips the line that extends m_path; a refusal goes on to the caller, with
        // m_path unchanged too.
        MakeAndEnter(rawName, m_folderPause);
        m_path.emplace_back(rawName);
    } catch (const FtpStopped&) {
    }
}

void ConsoleTransfer::EnterGameFolder(std::string_view rawName) {
    // MakeAndEnter deals with an existing folder by itself: it enters it with Resume and passes
    // the refusal on without. The game folder gets no pause between MKD and CWD.
    if (m_choices.Resume || !m_choices.NameExistingFolder) {
        MakeAndEnter(rawName, std::chrono::milliseconds(0));
        return;
    }
    try {
        m_client.MakeDir(rawName);
    } catch (const FtpRefusal&) {
        const std::exception_ptr refusal = std::current_exception();
        // A CWD that succeeds proves the folder was there before. When it is refused as well, MKD
        // was refused for another reason, and that first refusal is what the caller gets.
        if (TryChangeDir(rawName)) throw GameFolderExists(std::string(rawName));
        std::rethrow_exception(refusal);
    }
    ChangeInto(rawName);
}

void ConsoleTransfer::MakeAndEnter(std::string_view rawName, std::chrono::milliseconds pause) {
    try {
        m_client.MakeDir(rawName);
    } catch (const FtpRefusal&) {
        if (!m_choices.Resume) throw;
        // Made by the earlier upload: entering it is all that is needed. When that fails too,
        // MKD's refusal says more than CWD's.
        const std::exception_ptr refusal = std::current_exception();
        if (!TryChangeDir(rawName)) std::rethrow_exception(refusal);
        // An existing folder has had its time to settle and is entered already, so both the pause
        // and the second CWD are left out.
        return;
    }
    // The pause stays on the wire, but the front end is kept live during it.
    m_client.PumpedPause(pause);
    ChangeInto(rawName);
}

void ConsoleTransfer::ChangeInto(std::string_view rawName) {
    if (!m_choices.RetryRefusedFolder) {
        m_client.ChangeDir(rawName);
        return;
    }
    // Some consoles need a moment before a new folder can be entered; only those pay for it.
    if (TryChangeDir(rawName)) return;
    m_client.PumpedPause(kFolderRetryPause);
    // Not caught here: a second refusal is final and goes to the caller.
    m_client.ChangeDir(rawName);
}

bool ConsoleTransfer::TryChangeDir(std::string_view rawName) {
    try {
        m_client.ChangeDir(rawName);
        return true;
    } catch (const FtpRefusal&) {
        return false;
    }
}

void ConsoleTransfer::SendFile(const std::filesystem::path& localPath, std::string_view rawName) {
    // Opened before any command for this file goes out, so a file that cannot be opened throws
    // without touching the console.
    LocalFileBytes file(localPath);
    Send(file, rawName);
}

void ConsoleTransfer::SendBytes(std::unique_ptr<ByteSource> source, std::string_view rawName) {
    Send(*source, rawName);
}

// The order is skip test, store, check, count. False covers both a skip and a stop, and only the
// skip shows in m_progress; refusals and failed checks throw.
bool ConsoleTransfer::Send(ByteSource& source, std::string_view rawName) {
    try {
        if (m_choices.Resume) {
            const RemoteSize there = m_client.Size(rawName);
            // Only an equal size counts as whole: a file with 700 of 1000 bytes on the console is
            // stored again from its first byte, not continued at 700.
            if (there.Status == RemoteSize::Known && there.Bytes == source.Size()) {
                m_progress.Skipped(source.Size());
                m_observer.SendSkipped(rawName, source.Size());
                return false;
            }
            if (there.Status == RemoteSize::Unknown) NoteSizeUnknown();
            if (there.Status == RemoteSize::Unreadable) NoteSizeUnreadable(rawName, there.Reply);
        }
        // Set before Store, because WorkBegin passes this name to the observer and the client's
        // event carries only a size.
        m_storeName = std::string(rawName);
        m_store = StoreProgress{};
        m_client.Store(source, rawName);
        if (m_choices.Verify) Verify(rawName, m_store.Size());
    } catch (const FtpStopped&) {
        // Cut short and deleted on the console: not sent.
        return false;
    }
    // Reached only after the store and, if chosen, the check went through, so a file that failed
    // either is not counted as confirmed.
    m_progress.Confirmed(m_store.Size());
    return true;
}

// Only a server without SIZE is let off, with a note. An unreadable answer, a missing file or a
// different size throws, which keeps Send from confirming the file.
void ConsoleTransfer::Verify(std::string_view rawName, int64_t size) {
    const RemoteSize there = m_client.Size(rawName);
    if (there.Status == RemoteSize::Unknown) {
        NoteSizeUnknown();
        return;
    }
    const std::string name = base::PrintableCp1252(rawName);
    if (there.Status == RemoteSize::Unreadable) {
        throw FtpError(fmt::format("The console's answer to SIZE of \"{}\" is unreadable: {}", name,
                                   there.Reply));
    }
    if (there.Status == RemoteSize::Missing)
        throw FtpError(fmt::format("\"{}\" is not on the console after its store.", name));
    if (there.Bytes != size) {
        throw FtpError(fmt::format("\"{}\" holds {} bytes on the console instead of {}.", name,
                                   there.Bytes, size));
    }
}

void ConsoleTransfer::NoteSizeUnknown() {
    if (m_sizeUnknownNoted) return;
    m_sizeUnknownNoted = true;
    // SIZE is asked for only with Verify or Resume, so the last branch means Resume alone. The
    // flag is cleared by Open and Join, so the note comes once a run.
    if (m_choices.Verify && m_choices.Resume)
        m_observer.ConsoleNote(
            "The console does not know SIZE: files are not verified, and none is skipped.");
    else if (m_choices.Verify)
        m_observer.ConsoleNote("The console does not know SIZE: files are not verified.");
    else
        m_observer.ConsoleNote("The console does not know SIZE: every file is sent whole.");
}

void ConsoleTransfer::NoteSizeUnreadable(std::string_view rawName, const std::string& reply) {
    if (m_sizeUnreadableNoted) return;
    m_sizeUnreadableNoted = true;
    m_observer.ConsoleNote(
        fmt::format("The console's answer to SIZE of \"{}\" is unreadable ({}): it is sent whole, "
                    "as is every file with such an answer.",
                    base::PrintableCp1252(rawName), reply));
}

void ConsoleTransfer::WorkBegin(int64_t size) {
    // Begin and Advance both take the observer's clock, so a test that overrides Now() controls
    // the speed as well.
    m_store.Begin(size, m_observer.Now());
    m_observer.SendStarted(m_storeName, size);
}

void ConsoleTransfer::Work(int64_t workCount) {
    // Once a stop is asked for, the display is left alone: the client cuts the file short
    // before its next piece.
    if (m_stopping && m_stopping()) return;
    m_observer.SendAdvanced(m_store.Advance(workCount, m_observer.Now()));
}

void ConsoleTransfer::WorkEnd() {
    // Marks only the end of the data; Send calls Confirmed later, after the check if there is one.
    m_progress.StoreEnded();
    m_store.End();
    m_observer.SendFinished(m_store.Size());
}

void ConsoleTransfer::LeaveFolder() {
    if (!m_client.Connected()) return;
    try {
        m_client.ChangeDirUp();
        // In the game folder itself m_path is empty, and pop_back on an empty vector is undefined.
        if (!m_path.empty()) m_path.pop_back();
    } catch (const FtpStopped&) {
    }
}

void ConsoleTransfer::WrapUp(int64_t imageSize) {
    // An image with bytes but no file done is no finished upload: nothing is reported, and the
    // connection stays open for Close. An image of size 0 passes without any file.
    if ((!m_progress.AnyFileDone() && imageSize != 0) || !m_client.Connected()) return;
    m_client.Disconnect();
    m_progress.MarkWrappedUp();
    m_observer.ConsoleUploaded();
}

void ConsoleTransfer::Close() {
    // The test lets this follow a WrapUp that has disconnected already.
    if (m_client.Connected()) m_client.Disconnect();
}

}  // namespace pelta::transfer
