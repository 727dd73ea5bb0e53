/*
 * Passes one upload's steps on to the console, using raw names for folders and files, with folder
 * entry skipped once an abort is requested and leaving or closing tried only while connected.
 */
#include "operations/UploadSteps.h"

#include <utility>

namespace pelta::operations {

void UploadSteps::Open(const RunUnderWay& run) {
    // Only a pointer and a reference to run are kept, so run must outlive their use.
    m_run = &run;
    m_console.Open(m_settings, [&run] { return run.Stopping(); });
}

void UploadSteps::EnterFolder(const image::DirEntry& folder) {
    if (m_run != nullptr && m_run->AbortRequested()) return;
    m_console.EnterFolder(folder.RawName());
}

void UploadSteps::SendFile(const std::filesystem::path& copy, const image::DirEntry& file) {
    m_console.SendFile(copy, file.RawName());
}

void UploadSteps::Send(std::unique_ptr<transfer::ByteSource> bytes, const image::DirEntry& file) {
    m_console.SendBytes(std::move(bytes), file.RawName());
}

bool UploadSteps::LeaveFolder() {
    if (!m_console.Connected()) return false;
    m_console.LeaveFolder();
    return true;
}

void UploadSteps::Close() {
    if (m_console.Connected()) m_console.Close();
}

}  // namespace pelta::operations
