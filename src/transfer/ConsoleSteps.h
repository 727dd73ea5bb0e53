#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelta::transfer {

// The six points at which the extraction talks to the console's FTP server. The extraction
// calls them; ConsoleTransfer implements them on our FTP client. Names are raw 8-bit bytes.
class ConsoleSteps {
public:
    virtual ~ConsoleSteps() = default;

    virtual bool Connected() const = 0;
    // The game folder's path on the console that step 1 would make now (partition path, then
    // game folder), against which the console's path limit is measured.
    virtual std::string GameFolderPath() const { return "/"; }
    // 1: connect, log in, make and enter the game folder.
    virtual void Open() = 0;
    // 2: make and enter the console folder of a folder entry.
    virtual void EnterFolder(std::string_view rawName) = 0;
    // 3: store a finished local file under the entry's name in the console's current folder.
    virtual void SendFile(const std::filesystem::path& localPath, std::string_view rawName) = 0;
    // 4: back to the parent folder on the console (only while connected).
    virtual void LeaveFolder() = 0;
    // 5: the normal end of a run: close and report when everything was sent.
    virtual void WrapUp() = 0;
    // 6: the end of an aborted run: close the connection.
    virtual void Close() = 0;
};

}  // namespace pelta::transfer
