#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "transfer/ByteSource.h"
#include "transfer/ConsoleObserver.h"
#include "transfer/UploadProgress.h"

namespace pelta::transfer {

// The six points at which an upload talks to the console's FTP server; ConsoleTransfer
// implements them on our FTP client. A staged upload (the window's Pelta run) stores each file
// from its local copy with SendFile, a streamed one from its slice of the image with SendBytes.
// Names are raw 8-bit bytes. A step that an abort request stops returns early with the
// connection closed (a file cut short is deleted on the console); the run acts on the request at
// its next test.
class ConsoleSteps {
public:
    virtual ~ConsoleSteps() = default;

    virtual bool Connected() const = 0;
    // 1: connect, log in, make and enter the game folder.
    // stopping turns true once the run is asked to stop.
    virtual void Open(const ConsoleSettings& settings, std::function<bool()> stopping) = 0;
    // 2: make and enter the console folder of a folder entry.
    virtual void EnterFolder(std::string_view rawName) = 0;
    // 3: store a finished local file (a staged one) under the entry's name in the console's
    // current folder.
    virtual void SendFile(const std::filesystem::path& localPath, std::string_view rawName) = 0;
    // 3, from any source of the file's bytes, which the steps own from here on: steps that send
    // over several connections queue the file, so its store may still be under way when this
    // returns. Whether it went, was found on the console already or was cut short by a stop shows
    // in Progress(); the wrap-up waits for every store.
    virtual void SendBytes(std::unique_ptr<ByteSource> source, std::string_view rawName) = 0;
    // 4: back to the parent folder on the console (only while connected).
    virtual void LeaveFolder() = 0;
    // 5: the normal end of a run: close and report when all of the image's bytes were sent.
    virtual void WrapUp(int64_t imageSize) = 0;
    // 6: the end of an aborted run: close the connection.
    virtual void Close() = 0;

    // What this run did so far (from step 1 on): the files the console confirmed and those it
    // held already, and whether the wrap-up was taken.
    virtual const UploadProgress& Progress() const = 0;
};

// Closes the console's connection when a run leaves its scope, however it ends (a refusal or a
// lost file half-way, a wrap-up not taken), so that the next run starts a conversation of its
// own instead of failing on the one left open.
class ClosedAtEnd {
public:
    explicit ClosedAtEnd(ConsoleSteps* console) : m_console(console) {}
    ~ClosedAtEnd() {
        if (m_console == nullptr) return;
        try {
            if (m_console->Connected()) m_console->Close();
        } catch (...) {
            // Closing only releases the sockets; there is nothing to report it to here.
        }
    }
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

private:
    ConsoleSteps* m_console;
};

}  // namespace pelta::transfer
