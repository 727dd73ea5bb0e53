#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/UniqueFd.h"
#include "image/DirEntry.h"
#include "image/Directory.h"
#include "operations/CopyFile.h"
#include "operations/ExtractPaths.h"
#include "operations/FileWriters.h"
#include "operations/RunObserver.h"
#include "operations/RunOptions.h"
#include "operations/Session.h"

namespace pelta::operations {

enum class ExtractOutcome { Completed, Aborted, Refused };

class UploadSteps;

// One extraction from its start to its end: its walk, its folders and open file, and whether
// it has been asked to stop. Each run starts from nothing, whatever the one before it left.
// With upload steps it is the staged upload (see UploadImage): each file is unpacked into a
// private staging folder, sent from there and deleted.
class ExtractRun : public RunUnderWay {
public:
    ExtractRun(Session& session, RunObserver& observer, RunOptions options,
               UploadSteps* upload = nullptr);
    ExtractRun(const ExtractRun&) = delete;
    ExtractRun& operator=(const ExtractRun&) = delete;

    ExtractOutcome Run();

    const std::filesystem::path& WorkFolder() const override { return m_workFolder; }
    size_t CopyBufferBytes() const override {
        if (m_writers) return m_writers->BufferBytes();
        return m_copier ? m_copier->BufferBytes() : 0;
    }

private:
    class Actions;

    bool Pelta() const { return m_upload != nullptr; }
    void PrepareRoot();
    void EnterFolder(const image::DirEntry& entry);
    void TableEntered(const image::Directory& table);
    void ExtractEntry(const image::DirEntry& entry);
    void LeaveFolder(const image::DirEntry& folder);
    void Complete();
    void Abort();
    enum class Until { Room, AllReported };
    bool Drain(Until until);
    void StopWriters();
    std::shared_ptr<const base::UniqueFd> FolderForFiles();

    Session& m_session;
    RunObserver& m_observer;
    const RunOptions m_options;
    UploadSteps* m_upload;
    // Where files land: Destination, or a Pelta run's private staging folder.
    std::filesystem::path m_root;
    std::filesystem::path m_workFolder;
    FolderChain m_folders;
    // The folder the files being added go in, shared with the workers writing them.
    std::shared_ptr<const base::UniqueFd> m_filesFolder;
    std::filesystem::path m_filesFolderPath;
    // How this run copies into its folders, learnt from its first files; made once the image
    // is open.
    std::optional<ImageCopier> m_copier;
    // A local run's files, written on workers; its reports come through here in walk order.
    std::optional<FileWriters> m_writers;
};

// The Extract command: the whole run with the given choices (Pelta mode's upload is
// UploadImage). Refused while another run of the same session is under way.
ExtractOutcome RunExtraction(Session& session, RunObserver& observer, const RunOptions& options);

}  // namespace pelta::operations
