#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/ContainerInfo.h"
#include "image/DirEntry.h"
#include "operations/RunOptions.h"
#include "transfer/ConsoleObserver.h"

namespace pelta::operations {

// What the check of a freshly opened image found.
struct ImageCheck {
    std::string FileName;  // the file's name without its folder
    int64_t Size = 0;      // of the image (decompressed, for a compressed one)
    bool SizeOk = false;
    bool HeaderOk = false;
    bool TailOk = false;
    // What a compressed image is stored as; none for a file read as it lies.
    std::optional<image::ContainerInfo> Container;
};

// What a scan has counted so far.
struct ScanFigures {
    int64_t Files = 0;
    int64_t Folders = 0;
    int64_t TotalSize = 0;
    std::vector<std::string> Titles;  // UTF-8, one per DEFAULT.XBE read, in walk order
};

// The entry a scan has just counted.
enum class ScanItem {
    Folder,
    // A file whose attributes say "normal" and nothing else.
    NormalFile,
    // Any other file; TitleRead tells whether it was a DEFAULT.XBE whose title was read.
    File,
};

struct ScanStep {
    ScanItem Item = ScanItem::File;
    bool TitleRead = false;
    // The entry counted and the folders above it, from the root down (the entry last), with
    // where each was found: enough to place it in a tree. Valid during the call.
    std::span<const image::DirEntry> Path;

    const image::DirEntry& Entry() const { return Path.back(); }
};

// What the operations tell whoever drives them: the window, the command line or a test, in the
// program's own terms and with values. Every method does nothing by default.
class RunObserver : public transfer::ConsoleObserver {
public:
    // Load: the image is about to be opened.
    virtual void LoadStarted() {}
    virtual void ImageChecked(const ImageCheck&) {}

    // Scan: one call per entry; the figures include it.
    virtual void ScanStarted() {}
    virtual void ScanCounted(const ScanStep&, const ScanFigures&) {}
    virtual void ScanFinished(const ScanFigures&) {}
    // The scan met damage (or a read error: damaged false); the figures are those counted
    // before it.
    virtual void ScanStopped(const ScanFigures&, bool /*damaged*/) {}

    // Extraction.
    virtual void RunStarted(const RunOptions&) {}
    // A folder was created for a folder entry (its local name, UTF-8).
    virtual void FolderCreated(std::string_view /*name*/) {}
    // A file with data is being copied (empty files make no call).
    virtual void FileStarted(std::string_view /*name*/, int64_t /*size*/) {}
    // Bytes of the current file copied so far.
    virtual void BytesCopied(int64_t /*copied*/, int64_t /*size*/) {}
    // Every entry is done (a Pelta run's console has had its wrap-up).
    virtual void RunCompleted(Mode) {}
    // The run stopped on request; the answer says whether the user accepts to start over
    // (closing: the window is closing and already had its answer).
    virtual bool RunAborted(bool /*closing*/) { return true; }
    // After the answer: whether the image can be extracted again at once.
    virtual void AbortSettled(bool /*canExtract*/) {}
};

}  // namespace pelta::operations
