#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/ByteSource.h"
#include "transfer/ConsoleObserver.h"
#include "transfer/ConsoleSteps.h"
#include "transfer/ConsoleTransfer.h"
#include "transfer/FtpClient.h"
#include "transfer/UploadProgress.h"

namespace pelta::transfer {

// The console steps over several logged-in connections at once, each with its own data
// connection: a console's server spends time on every file it stores beyond its bytes (it
// creates the file and its folder entry before it answers), and one connection pays that in
// series with the wire. The first connection is opened as ConsoleTransfer opens its one; the
// others log in after it and enter the game folder it made. Every folder and file of the walk
// becomes a job in a bounded queue that the connections take in turn, each on a thread of its
// own: a folder is made (MKD) by whichever connection takes it and only entered (CWD) by the
// others, and no file of it is taken before it is made. Each connection keeps its own current
// folder, so each STOR goes where the tree says, and each file is checked, resumed and verified
// as ConsoleTransfer does it.
//
// The console may refuse extra connections (421, 530 or a connection closed at once): the upload
// goes on over those it took, and a note says once how many. A failure on any connection, and a
// stop, stop all of them (a file cut short is deleted on its own connection); the failure is
// thrown by the next step of the walk. Everything the observer is told, it is told on the thread
// that takes the steps.
class ConsoleTransferSet : public ConsoleSteps {
public:
    static constexpr int kMaxConnections = 8;

    ConsoleTransferSet(ConsoleObserver& observer, uint16_t port, FtpOptions options,
                       int connections);
    ~ConsoleTransferSet() override;
    ConsoleTransferSet(const ConsoleTransferSet&) = delete;
    ConsoleTransferSet& operator=(const ConsoleTransferSet&) = delete;

    void SetChoices(const UploadChoices& choices) { m_choices = choices; }
    void SetFolderPause(std::chrono::milliseconds pause) { m_folderPause = pause; }
    // Tested on the stepping thread only, in every wait: true ends the upload as a failure
    // "Interrupted." (a signal on the command line).
    void SetCancel(std::function<bool()> cancel) { m_cancel = std::move(cancel); }
    // Jobs waiting for a connection at most; the walk waits while the queue is full.
    void SetQueueLimit(size_t jobs) { m_queueLimit = jobs; }

    bool Connected() const override { return m_open; }
    void Open(const ConsoleSettings& settings, std::function<bool()> stopping) override;
    void EnterFolder(std::string_view rawName) override;
    void SendFile(const std::filesystem::path& localPath, std::string_view rawName) override;
    void SendBytes(std::unique_ptr<ByteSource> source, std::string_view rawName) override;
    void LeaveFolder() override;
    // Waits for every job; rethrows a connection's failure, throws FtpStopped when stopped.
    void WrapUp(int64_t imageSize) override;
    void Close() override;
    const UploadProgress& Progress() const override { return m_progress; }

    // Connections asked for, and those the console took so far.
    int Asked() const { return m_asked; }
    int Accepted() const { return m_accepted; }

private:
    struct Job {
        // A folder job makes folder Made inside folder In; a file job stores Source in In.
        size_t In = 0;
        size_t Made = 0;
        bool IsFolder = false;
        std::string RawName;
        std::unique_ptr<ByteSource> Source;
    };
    struct Folder {
        std::vector<std::string> Path;  // below the game folder
        size_t Parent = 0;
        bool Made = false;
    };
    // What one connection's thread shares with the stepping thread.
    class LaneObserver;
    struct Lane {
        std::unique_ptr<LaneObserver> Observer;
        std::unique_ptr<ConsoleTransfer> Transfer;
        std::thread Thread;
        ConnectionStore Store;
        UploadProgress Done;
        bool Joined = false;
        bool Ended = false;
    };

    // One connection's thread: its log-in (but the first's), then jobs until none is left.
    void Work(size_t lane);
    // The first job a connection may take now (its folder made), or the queue's end.
    std::deque<Job>::iterator ReadyJob();
    void Add(Job job);
    // Tells the observer what the connections did since the last time (the stepping thread only),
    // then lets it pump; a stop or cancel asked for meanwhile reaches every connection.
    void Report();
    // Waits on the stepping thread, reporting at least every slice, until done() (under the lock).
    void WaitFor(const std::function<bool()>& done);
    // A connection's failure, or a stop: nothing more is queued.
    void ThrowIfFailed();
    // Stops every connection and waits for their threads.
    void StopAll();
    void JoinThreads();

    ConsoleObserver& m_observer;
    uint16_t m_port;
    FtpOptions m_options;
    int m_asked;
    UploadChoices m_choices;
    std::chrono::milliseconds m_folderPause{250};
    std::function<bool()> m_cancel;
    std::function<bool()> m_stopping;
    size_t m_queueLimit = 64;

    // The stepping thread's own (m_settings is read by the threads it makes).
    ConsoleSettings m_settings;
    bool m_open = false;
    std::vector<size_t> m_current;  // the walk's folders, innermost last
    UploadProgress m_progress;
    std::vector<std::string> m_noted;
    std::vector<ConnectionStore> m_shown;
    int m_accepted = 0;
    bool m_acceptedNoted = false;

    // Shared with the connections' threads, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    std::vector<Folder> m_folders;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    size_t m_busy = 0;  // jobs taken and not finished
    bool m_walkDone = false;
    bool m_storesChanged = false;
    std::vector<std::string> m_notes;
    std::vector<std::pair<std::string, int64_t>> m_skipped;
    std::vector<int64_t> m_finished;
    std::string m_firstRefusal;
    std::exception_ptr m_failure;
    // Set under the lock, read without it by the connections' clients between their slices.
    std::atomic<bool> m_stop{false};
};

}  // namespace pelta::transfer
