/*
 * Spreads an upload over several FTP connections, each run by its own thread that takes jobs from
 * one shared queue. The stepping thread calls Open, then EnterFolder, SendBytes and LeaveFolder as
 * it walks the image, then WrapUp or Close. A job may start once the folder it lies in exists on
 * the console, so files may overtake one another but not their folder. The threads leave results
 * under m_mutex, and Report hands them to the observer on the stepping thread. The first failure,
 * or a stop, sets m_stop, which ends all threads.
 */
#include "transfer/ConsoleTransferSet.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/Error.h"

namespace pelta::transfer {

namespace {

// A refusal's text on one line, for a note.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Breaks inside the text become blanks, one for each character, so a CR LF leaves two.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// While the connections' threads are made, every signal a process may be sent is held back, so
// that they inherit a mask that leaves all of them to the stepping thread, whose waits see them.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        // These stay unblocked because a fault raised by a thread's own instruction has undefined
        // results while its signal is blocked.
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&all, fault);
        ::pthread_sigmask(SIG_BLOCK, &all, &m_previous);
    }
    // The mask belongs to the calling thread, so the object has to end on the thread that made it.
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t m_previous{};
};

}  // namespace

// A connection's reports, kept for the stepping thread. While that thread opens the first
// connection itself, they go straight to the upload's observer.
class ConsoleTransferSet::LaneObserver : public ConsoleObserver {
public:
    LaneObserver(ConsoleTransferSet& set, size_t lane) : m_set(set), m_lane(lane) {}

    // Set only while the stepping thread opens the first connection and null again before any
    // thread starts, so it is read without the lock.
    ConsoleObserver* Direct = nullptr;

    void Pump() override {
        if (Direct != nullptr) Direct->Pump();
    }
    // On a connection's thread the system clock is used, so the observer's Now() is not called
    // from there.
    double Now() const override { return Direct != nullptr ? Direct->Now() : DayClockNow(); }
    void ConsoleConnecting(std::string_view host, uint16_t port) override {
        if (Direct != nullptr) Direct->ConsoleConnecting(host, port);
    }
    void ConsoleConnected() override {
        if (Direct != nullptr) Direct->ConsoleConnected();
    }
    void ConsoleFolder(std::string_view rawPath) override {
        if (Direct != nullptr) Direct->ConsoleFolder(rawPath);
    }
    void SendStarted(std::string_view rawName, int64_t size) override {
        const std::lock_guard lock(m_set.m_mutex);
        m_set.m_lanes[m_lane]->Store = {std::string(rawName), {0, size, 0.0}};
        m_set.m_storesChanged = true;
    }
    void SendAdvanced(const SendFigures& figures) override {
        const std::lock_guard lock(m_set.m_mutex);
        // Overwrites the figures before: the observer sees the latest state at each report, not
        // every advance. No notice is sent, as the stepping thread looks again after its next
        // slice anyway.
        m_set.m_lanes[m_lane]->Store.Figures = figures;
        m_set.m_storesChanged = true;
    }
    void SendFinished(int64_t size) override {
        const std::lock_guard lock(m_set.m_mutex);
        m_set.m_lanes[m_lane]->Store = {};
        // Kept in a list, unlike the figures, so that two files finished between two reports are
        // both told.
        m_set.m_finished.push_back(size);
        m_set.m_storesChanged = true;
    }
    void SendSkipped(std::string_view rawName, int64_t size) override {
        const std::lock_guard lock(m_set.m_mutex);
        m_set.m_skipped.emplace_back(std::string(rawName), size);
    }
    void ConsoleNote(std::string_view text) override {
        const std::lock_guard lock(m_set.m_mutex);
        m_set.m_notes.emplace_back(text);
    }

private:
    ConsoleTransferSet& m_set;
    size_t m_lane;
};

ConsoleTransferSet::ConsoleTransferSet(ConsoleObserver& observer, uint16_t port, FtpOptions options,
                                       int connections)
    : m_observer(observer),
      m_port(port),
      m_options(options),
      m_asked(std::clamp(connections, 1, kMaxConnections)) {}

ConsoleTransferSet::~ConsoleTransferSet() {
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock so that a thread cannot test its wait condition, miss the notice and
        // then sleep on. Report is not called here, so the observer hears nothing from the
        // destructor.
        m_stop = true;
    }
    m_changed.notify_all();
    JoinThreads();
}

void ConsoleTransferSet::Open(const ConsoleSettings& settings, std::function<bool()> stopping) {
    if (m_open) Close();
    // The threads use the state reset below, so the last of them must have ended first.
    JoinThreads();
    m_stopping = std::move(stopping);
    m_progress.Reset();
    m_noted.clear();
    m_accepted = 0;
    m_acceptedNoted = false;
    m_current = {0};
    m_stop = false;
    m_walkDone = false;
    m_busy = 0;
    m_failure = nullptr;
    m_firstRefusal.clear();
    m_queue.clear();
    m_notes.clear();
    m_skipped.clear();
    m_finished.clear();
    // Index 0 is the game folder: its path is empty and it counts as made, so jobs directly in it
    // are ready at once.
    m_folders = {Folder{{}, 0, true}};
    // Filled completely before the first thread starts and not resized while threads run, which is
    // why Work can take its lane without the lock.
    m_lanes.clear();
    for (int i = 0; i < m_asked; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->Observer = std::make_unique<LaneObserver>(*this, static_cast<size_t>(i));
        lane->Transfer = std::make_unique<ConsoleTransfer>(*lane->Observer, m_port, m_options);
        lane->Transfer->SetChoices(m_choices);
        lane->Transfer->SetFolderPause(m_folderPause);
        lane->Transfer->SetStopping([this] { return m_stop.load(); });
        m_lanes.push_back(std::move(lane));
    }
    m_shown.assign(m_lanes.size(), ConnectionStore{});

    // The first connection is opened here, as a single one is: its refusals (the game folder
    // exists, the partition is missing) are the upload's, before any thread is made.
    Lane& first = *m_lanes.front();
    first.Observer->Direct = &m_observer;
    // Needed only for this opening on the stepping thread. Afterwards Report asks m_cancel, and it
    // is taken off the client again so that no connection's thread calls it.
    first.Transfer->Client().Events().Cancel = m_cancel;
    first.Transfer->Open(settings, m_stopping);
    first.Observer->Direct = nullptr;
    first.Transfer->Client().Events().Cancel = nullptr;
    // Open has put m_stopping in place; the lane's thread must ask m_stop instead, since
    // m_stopping is asked on the stepping thread.
    first.Transfer->SetStopping([this] { return m_stop.load(); });
    // m_open stays false, so the later steps add no jobs and WrapUp returns at once.
    if (!first.Transfer->Connected()) return;
    first.Joined = true;
    m_accepted = 1;
    m_open = true;
    // Copied before the threads start, because Join reads it there without the lock.
    m_settings = settings;
    const SignalsHeld held;
    for (size_t i = 0; i < m_lanes.size(); ++i)
        m_lanes[i]->Thread = std::thread([this, i] { Work(i); });
}

// The body of one connection's thread: join (lane 0 is connected already), take ready jobs until
// none can come, then close. No exception may leave it, as that would end the process; a failure
// is kept in m_failure for the stepping thread.
void ConsoleTransferSet::Work(size_t index) {
    Lane& lane = *m_lanes[index];
    ConsoleTransfer& transfer = *lane.Transfer;
    try {
        if (index > 0) {
            try {
                transfer.Join(m_settings);
            } catch (const FtpStopped&) {
                // Caught ahead of Error so that a stop is not noted as a refused session.
                throw;
            } catch (const Error& e) {
                // The console took no more sessions (or this one failed to begin): the upload
                // goes on without it.
                transfer.Close();
                const std::lock_guard lock(m_mutex);
                if (m_firstRefusal.empty()) m_firstRefusal = OneLine(e.what());
                lane.Ended = true;
                m_changed.notify_all();
                return;
            }
            const std::lock_guard lock(m_mutex);
            lane.Joined = true;
            m_storesChanged = true;
        }
        for (;;) {
            Job job;
            std::vector<std::string> path;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] {
                    // A queue that holds only jobs in unmade folders keeps the thread waiting:
                    // another connection is making the folder, and its notice wakes this one.
                    return m_stop || ReadyJob() != m_queue.end() || (m_walkDone && m_queue.empty());
                });
                if (m_stop) break;
                const auto ready = ReadyJob();
                // Without a stop, no ready job here means that the walk is done and the queue
                // empty.
                if (ready == m_queue.end()) break;
                job = std::move(*ready);
                m_queue.erase(ready);
                // Raised under the same lock that took the job out, so WrapUp cannot see an empty
                // queue and no busy thread while a job is in hand.
                ++m_busy;
                // Copied, because EnterFolder may grow m_folders and move its elements while this
                // thread talks to the console.
                path = m_folders[job.In].Path;
            }
            // The queue has room again, which Add may be waiting for.
            m_changed.notify_all();
            transfer.EnterPath(path);
            if (job.IsFolder)
                transfer.EnterFolder(job.RawName);
            else
                transfer.Send(*job.Source, job.RawName);
            // Released before the job counts as done: once the queue is empty and m_busy is 0, no
            // job's source is held any more.
            job.Source.reset();
            {
                const std::lock_guard lock(m_mutex);
                --m_busy;
                // EnterFolder returns normally when a stop cut it short, so after a stop the
                // folder may not exist and is not marked. Marking it makes the jobs inside it
                // ready.
                if (job.IsFolder && !m_stop) m_folders[job.Made].Made = true;
                lane.Done = transfer.Progress();
                m_storesChanged = true;
            }
            m_changed.notify_all();
        }
    } catch (const FtpStopped&) {
        // Cut short at the stop, and its file deleted on the console.
    } catch (...) {
        const std::lock_guard lock(m_mutex);
        // Only the first failure is kept; m_stop then makes the other connections end.
        if (!m_failure) m_failure = std::current_exception();
        m_stop = true;
    }
    try {
        transfer.Close();
    } catch (...) {
        // Closing only releases the sockets.
    }
    {
        const std::lock_guard lock(m_mutex);
        lane.Done = transfer.Progress();
        lane.Store = {};
        lane.Ended = true;
        m_storesChanged = true;
    }
    m_changed.notify_all();
}

std::deque<ConsoleTransferSet::Job>::iterator ConsoleTransferSet::ReadyJob() {
    // Takes the earliest ready job, not simply the front: with a file in unmade B ahead of a file
    // in made A, the second one is returned. The caller must hold m_mutex.
    return std::find_if(m_queue.begin(), m_queue.end(),
                        [this](const Job& job) { return m_folders[job.In].Made; });
}

void ConsoleTransferSet::Report() {
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, int64_t>> skipped;
    std::vector<int64_t> finished;
    bool storesChanged = false;
    bool decided = true;
    int accepted = 0;
    std::string refusal;
    UploadProgress progress;
    {
        // The reports are taken out under the lock and told after it is released, so a slow
        // observer does not hold up the connections.
        const std::lock_guard lock(m_mutex);
        notes.swap(m_notes);
        skipped.swap(m_skipped);
        finished.swap(m_finished);
        storesChanged = std::exchange(m_storesChanged, false);
        for (size_t i = 0; i < m_lanes.size(); ++i) {
            const Lane& lane = *m_lanes[i];
            if (storesChanged) m_shown[i] = lane.Store;
            progress.Add(lane.Done);
            if (lane.Joined) ++accepted;
            // True once each connection has either joined or ended; only then is the number
            // accepted final and the note below due.
            decided = decided && (lane.Joined || lane.Ended);
        }
        refusal = m_firstRefusal;
    }
    // The total is summed afresh from the lanes at each report, and they know nothing of the
    // wrap-up, so its mark is carried over by hand.
    const bool wrappedUp = m_progress.WrappedUp();
    m_progress = progress;
    if (wrappedUp) m_progress.MarkWrappedUp();
    m_accepted = std::max(m_accepted, accepted);
    for (std::string& note : notes) {
        // Each connection notes things for itself: three that find SIZE unknown send the same text
        // three times, and the user sees it once.
        if (std::find(m_noted.begin(), m_noted.end(), note) != m_noted.end()) continue;
        m_observer.ConsoleNote(note);
        m_noted.push_back(std::move(note));
    }
    for (const auto& [name, size] : skipped) m_observer.SendSkipped(name, size);
    for (const int64_t size : finished) m_observer.SendFinished(size);
    if (storesChanged) m_observer.ConnectionsSending(m_shown);
    if (decided && !m_acceptedNoted && m_open) {
        m_acceptedNoted = true;
        if (accepted < m_asked) {
            m_observer.ConsoleNote(fmt::format(
                "The console took {} of {} connections ({}); the upload goes on over {}.", accepted,
                m_asked, refusal, accepted == 1 ? "one" : std::to_string(accepted)));
        }
    }
    m_observer.Pump();
    const bool stop = m_stopping && m_stopping();
    const bool cancel = !stop && m_cancel && m_cancel();
    if (stop || cancel) {
        {
            const std::lock_guard lock(m_mutex);
            // A cancel is recorded as a failure, which ThrowIfFailed throws on the stepping
            // thread; a stop request leaves no failure behind.
            if (cancel && !m_failure) m_failure = std::make_exception_ptr(FtpError("Interrupted."));
            m_stop = true;
        }
        m_changed.notify_all();
    }
}

void ConsoleTransferSet::WaitFor(const std::function<bool()>& done) {
    for (;;) {
        bool reached = false;
        {
            std::unique_lock lock(m_mutex);
            // Waits one slice at most, so Report and the front end's Pump run regularly even when
            // no thread gives notice. The condition is tested with m_mutex held and must not lock
            // it itself.
            reached = m_changed.wait_for(lock, m_options.Slice, done);
        }
        Report();
        if (reached) return;
    }
}

void ConsoleTransferSet::ThrowIfFailed() {
    std::exception_ptr failure;
    {
        const std::lock_guard lock(m_mutex);
        failure = m_failure;
    }
    if (!failure) return;
    // All threads are joined before the exception leaves. m_failure stays set until the next Open,
    // so a later step throws it again.
    StopAll();
    std::rethrow_exception(failure);
}

void ConsoleTransferSet::Add(Job job) {
    ThrowIfFailed();
    if (!m_open || m_stop) return;
    // Holds the walk back while the queue is full, which bounds the jobs and sources kept in
    // memory. Only the stepping thread adds jobs, so the room found here is still there when the
    // job is pushed.
    WaitFor([this] { return m_stop || m_queue.size() < m_queueLimit; });
    ThrowIfFailed();
    if (m_stop) return;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_changed.notify_all();
}

void ConsoleTransferSet::EnterFolder(std::string_view rawName) {
    if (!m_open) return;
    const size_t parent = m_current.back();
    size_t made = 0;
    {
        const std::lock_guard lock(m_mutex);
        // Folders are only appended during a run, so an index stays valid in jobs and in
        // m_current. From the game folder, entering A and then B gives indices 1 and 2 with paths
        // A and A/B.
        made = m_folders.size();
        std::vector<std::string> path = m_folders[parent].Path;
        path.emplace_back(rawName);
        m_folders.push_back(Folder{std::move(path), parent, false});
    }
    // The walk moves on before the console has made the folder; jobs added for it wait until its
    // Made is set.
    m_current.push_back(made);
    Add(Job{parent, made, true, std::string(rawName), nullptr});
}

void ConsoleTransferSet::SendFile(const std::filesystem::path& localPath,
                                  std::string_view rawName) {
    SendBytes(std::make_unique<LocalFileBytes>(localPath), rawName);
}

void ConsoleTransferSet::SendBytes(std::unique_ptr<ByteSource> source, std::string_view rawName) {
    if (!m_open) return;
    Add(Job{m_current.back(), 0, false, std::string(rawName), std::move(source)});
}

void ConsoleTransferSet::LeaveFolder() {
    // No command is sent: each connection finds its own way with EnterPath. The game folder at the
    // bottom is never removed, so back() has an element.
    if (m_current.size() > 1) m_current.pop_back();
}

void ConsoleTransferSet::WrapUp(int64_t imageSize) {
    if (!m_open) return;
    ThrowIfFailed();
    {
        const std::lock_guard lock(m_mutex);
        // Lets idle threads leave their loop once the queue is empty; until then they wait for
        // more jobs.
        m_walkDone = true;
    }
    m_changed.notify_all();
    WaitFor([this] { return m_stop || (m_queue.empty() && m_busy == 0); });
    ThrowIfFailed();
    if (m_stop) {
        StopAll();
        // Unlike ConsoleTransfer's steps, a stopped run leaves here with an exception, after its
        // threads have ended.
        throw FtpStopped("Stopped.");
    }
    // Every job is done: each connection's thread ends and closes its connection.
    WaitFor([this] {
        return std::all_of(m_lanes.begin(), m_lanes.end(),
                           [](const std::unique_ptr<Lane>& lane) { return lane->Ended; });
    });
    JoinThreads();
    // Takes what the threads left after the last report, so the total tested below is complete. A
    // cancel seen in this report is still thrown by the next line.
    Report();
    ThrowIfFailed();
    m_open = false;
    // The connections are closed by now in either case; an image with bytes but no file done is
    // just not marked or reported as uploaded.
    if (!m_progress.AnyFileDone() && imageSize != 0) return;
    m_progress.MarkWrappedUp();
    m_observer.ConsoleUploaded();
}

void ConsoleTransferSet::StopAll() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    WaitFor([this] {
        return std::all_of(m_lanes.begin(), m_lanes.end(), [](const std::unique_ptr<Lane>& lane) {
            // A lane whose thread was never started sets no Ended, and waiting for it would not
            // finish.
            return lane->Ended || !lane->Thread.joinable();
        });
    });
    JoinThreads();
    Report();
    {
        const std::lock_guard lock(m_mutex);
        // Jobs that no connection took are dropped here together with their sources.
        m_queue.clear();
    }
    m_open = false;
}

void ConsoleTransferSet::Close() {
    // Also the way after a WrapUp or an Open without a connection, so closing twice does no harm.
    if (!m_open) {
        JoinThreads();
        return;
    }
    StopAll();
}

void ConsoleTransferSet::JoinThreads() {
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        // Must be called without m_mutex, which a thread needs to take once more before it ends.
        if (lane->Thread.joinable()) lane->Thread.join();
    }
}

}  // namespace pelta::transfer
