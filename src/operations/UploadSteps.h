#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "image/DirEntry.h"
#include "operations/Session.h"
#include "transfer/ByteSource.h"
#include "transfer/ConsoleObserver.h"
#include "transfer/ConsoleSteps.h"
#include "transfer/UploadProgress.h"

namespace pelta::operations {

// The console's side of one upload: the steps of transfer::ConsoleSteps as an upload takes them,
// whichever source its files come from (a staged copy or a slice of the image). However the
// upload ends, the connection is closed when this goes.
class UploadSteps {
public:
    UploadSteps(transfer::ConsoleSteps& console, transfer::ConsoleSettings settings)
        : m_console(console), m_settings(std::move(settings)), m_closed(&console) {}

    // 1, once the run is about to walk: its stop requests reach into every wait of the console
    // and between a file's pieces.
    void Open(const RunUnderWay& run);
    // 2, for a folder entry; not once an abort is requested (the run stops at its next test).
    void EnterFolder(const image::DirEntry& folder);
    // 3, for a file entry: its staged copy, or its bytes from wherever they lie.
    void SendFile(const std::filesystem::path& copy, const image::DirEntry& file);
    void Send(std::unique_ptr<transfer::ByteSource> bytes, const image::DirEntry& file);
    // 4, when a folder's table is finished; only while connected. Whether it went.
    bool LeaveFolder();
    // 5, at the walk's end.
    void WrapUp(int64_t imageSize) { m_console.WrapUp(imageSize); }
    // 6, at an abort; only while connected.
    void Close();

    // Whether step 1 was taken: from then on the progress is this upload's.
    bool Opened() const { return m_run != nullptr; }
    const transfer::UploadProgress& Progress() const { return m_console.Progress(); }

private:
    transfer::ConsoleSteps& m_console;
    const transfer::ConsoleSettings m_settings;
    const RunUnderWay* m_run = nullptr;
    const transfer::ClosedAtEnd m_closed;
};

}  // namespace pelta::operations
