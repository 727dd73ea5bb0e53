#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "operations/Frontend.h"
#include "operations/Session.h"
#include "transfer/ConsoleSteps.h"
#include "transfer/FtpClient.h"

namespace pelta::transfer {

// The console steps of Pelta mode on our FTP client: the window's settings are read from the
// front end's fields at each run, progress goes to the upload display.
class ConsoleTransfer : public ConsoleSteps {
public:
    // The window passes port 21; tests and the command line may pass others.
    ConsoleTransfer(operations::Session& session, operations::Frontend& ui, uint16_t port,
                    FtpOptions options = {});

    bool Connected() const override;
    std::string GameFolderPath() const override;
    void Open() override;
    void EnterFolder(std::string_view rawName) override;
    void SendFile(const std::filesystem::path& localPath, std::string_view rawName) override;
    void LeaveFolder() override;
    void WrapUp() override;
    void Close() override;

    FtpClient& Client() { return m_client; }
    // The pause between MKD and CWD of a folder (some consoles need it to settle).
    void SetFolderPause(std::chrono::milliseconds pause) { m_folderPause = pause; }
    // Bytes and files whose store the console confirmed in this run (reset by Open).
    int64_t BytesSent() const { return m_bytesSent; }
    int64_t FilesSent() const { return m_filesSent; }
    // Whether the last WrapUp closed the transfer and reported it.
    bool WrappedUp() const { return m_wrappedUp; }

private:
    // Where step 1 leads: the partition path and the game folder, as the fields hold them now.
    struct Target {
        std::string Partition;
        std::string Folder;
    };
    Target ReadTarget() const;

    operations::Session& m_session;
    operations::Frontend& m_ui;
    uint16_t m_port;
    FtpClient m_client;
    std::chrono::milliseconds m_folderPause{250};
    int64_t m_storeSize = 0;
    int64_t m_bytesSent = 0;
    int64_t m_filesSent = 0;
    bool m_wrappedUp = false;
};

}  // namespace pelta::transfer
