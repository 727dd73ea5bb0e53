#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "image/BlockSource.h"
#include "operations/ConsoleLimits.h"

namespace pelta::operations {

// A run under way in a session (an extraction or an upload), as the commands that come while it
// lasts reach it: Abort and a closing window ask it to stop, and it tests for that between its
// steps. The requests are atomic: the threads that write an extraction's files test them too.
class RunUnderWay {
public:
    virtual ~RunUnderWay() = default;

    // Abort: the run stops at its next test, shows the aborted state and asks what next.
    void RequestAbort() { m_abortRequested = true; }
    // The window is closing: the run stops at its next test without asking.
    void RequestClose() { m_closeRequested = true; }
    bool AbortRequested() const { return m_abortRequested; }
    bool CloseRequested() const { return m_closeRequested; }
    bool Stopping() const { return m_abortRequested || m_closeRequested; }

    // Where the run stands: the local folder it writes into (empty: none) and its copy buffer's
    // memory.
    virtual const std::filesystem::path& WorkFolder() const = 0;
    virtual size_t CopyBufferBytes() const = 0;

private:
    std::atomic<bool> m_abortRequested = false;
    std::atomic<bool> m_closeRequested = false;
};

// What lives across commands: one per window (or command-line run, or test).
struct Session {
    // The open image, or null, and where it lies.
    std::unique_ptr<image::BlockSource> ImageFile;
    std::filesystem::path ImagePath;
    // The bytes of every file, as the last scan counted them.
    int64_t TotalSize = 0;
    // What the console could not hold of the scanned image; a Pelta run refuses it.
    ConsoleCheck ConsoleLimits;

    // The folder that holds the program (settings.txt and temp/ lie there when it is writable).
    std::filesystem::path ProgramFolder;
    // The temp folder when it does not lie in ProgramFolder (an installed program keeps it in
    // the user's data folder); empty means ProgramFolder / "temp".
    std::filesystem::path TempPath;

    // The run under way, or null.
    RunUnderWay* Running = nullptr;

    bool ExtractRunning() const { return Running != nullptr; }
    std::filesystem::path TempFolder() const {
        return TempPath.empty() ? ProgramFolder / "temp" : TempPath;
    }
};

// Asks the run under way, if any, to stop (Abort) or to end for a closing window.
inline void RequestAbort(Session& session) {
    if (session.Running != nullptr) session.Running->RequestAbort();
}
inline void RequestClose(Session& session) {
    if (session.Running != nullptr) session.Running->RequestClose();
}

}  // namespace pelta::operations
