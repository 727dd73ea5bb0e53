#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/ByteSource.h"
#include "transfer/ConsoleObserver.h"
#include "transfer/ConsoleSteps.h"
#include "transfer/FtpClient.h"
#include "transfer/UploadProgress.h"

namespace pelta::transfer {

// How an upload treats what is already on the console and what arrived there. The window's run
// uses none of these: its conversation is the one its steps spell out.
struct UploadChoices {
    // SIZE after each store; a different size, or an answer that is no plain count, is an error
    // naming the file.
    bool Verify = false;
    // Folders that exist already are entered (MKD's refusal accepted when CWD succeeds), and a
    // file that SIZE says has the same size there is skipped (every other is sent whole).
    bool Resume = false;
    // Without Resume: when the game folder's MKD is refused, a CWD tells whether it exists
    // already, and an existing one is reported as GameFolderExists.
    bool NameExistingFolder = false;
    // A refused CWD into a folder just made is tried once more after 250 ms.
    bool RetryRefusedFolder = false;
};

// The game folder is on the console already, and the run is no resumed one.
class GameFolderExists : public FtpError {
public:
    explicit GameFolderExists(const std::string& folder);
};

// The console refused to make the game folder (most often: it exists, from an earlier upload).
class GameFolderRefused : public FtpRefusal {
public:
    using FtpRefusal::FtpRefusal;
};

// The console steps of Pelta mode on our FTP client. It keeps the upload's progress (bytes and
// files sent, each file's speed) and tells the observer as it changes.
class ConsoleTransfer : public ConsoleSteps {
public:
    // The window passes port 21; tests and the command line may pass others.
    ConsoleTransfer(ConsoleObserver& observer, uint16_t port, FtpOptions options = {});

    bool Connected() const override;
    void Open(const ConsoleSettings& settings, std::function<bool()> stopping) override;
    // Another connection into a game folder that one of these made: connect, log in, enter the
    // partition folder and the game folder. Failures throw, FtpStopped too.
    void Join(const ConsoleSettings& settings);
    // Into the folder at path below the game folder, from wherever this connection is (CDUP up
    // to the common part, then CWD down), each folder entered as EnterFolder enters it.
    void EnterPath(std::span<const std::string> path);
    void EnterFolder(std::string_view rawName) override;
    void SendFile(const std::filesystem::path& localPath, std::string_view rawName) override;
    // Stored at once, before this returns.
    void SendBytes(std::unique_ptr<ByteSource> source, std::string_view rawName) override;
    // The one store of every file. False when the file was not sent: a resumed upload found it on
    // the console already, or a stop cut it short.
    bool Send(ByteSource& source, std::string_view rawName);
    void LeaveFolder() override;
    void WrapUp(int64_t imageSize) override;
    void Close() override;

    FtpClient& Client() { return m_client; }
    // The pause between MKD and CWD of a folder (some consoles need it to settle).
    void SetFolderPause(std::chrono::milliseconds pause) { m_folderPause = pause; }
    void SetChoices(const UploadChoices& choices) { m_choices = choices; }
    // True once the run is asked to stop (Open sets it too).
    void SetStopping(std::function<bool()> stopping) { m_stopping = std::move(stopping); }
    // The current store: when it began (on the observer's clock), its size and speed so far.
    const StoreProgress& Store() const { return m_store; }
    // Reset by Open.
    const UploadProgress& Progress() const override { return m_progress; }

    // A store's three work events, as the client reports them.
    void WorkBegin(int64_t size);
    void Work(int64_t workCount);
    void WorkEnd();

private:
    // Connect, log in, make and enter the game folder.
    void OpenSteps(const ConsoleSettings& settings);
    // CWD into the partition folder, a refusal naming it.
    void EnterPartition(const ConsoleSettings& settings);
    // MKD, the pause, then CWD; with Resume an existing folder is entered instead.
    void MakeAndEnter(std::string_view rawName, std::chrono::milliseconds pause);
    void EnterGameFolder(std::string_view rawName);
    void ChangeInto(std::string_view rawName);
    // CWD; false when the console refused it (a lost connection still throws).
    bool TryChangeDir(std::string_view rawName);
    void Verify(std::string_view rawName, int64_t size);
    void NoteSizeUnknown();
    // Once a run: a resumed upload cannot judge a file by an answer it cannot read.
    void NoteSizeUnreadable(std::string_view rawName, const std::string& reply);

    ConsoleObserver& m_observer;
    uint16_t m_port;
    FtpClient m_client;
    std::chrono::milliseconds m_folderPause{250};
    UploadChoices m_choices;
    bool m_sizeUnknownNoted = false;
    bool m_sizeUnreadableNoted = false;
    // True once the run is asked to stop: a store's progress is no longer shown.
    std::function<bool()> m_stopping;
    std::string m_storeName;
    // The console's current folder below the game folder, as EnterFolder and LeaveFolder left it.
    std::vector<std::string> m_path;
    StoreProgress m_store;
    UploadProgress m_progress;
};

}  // namespace pelta::transfer
