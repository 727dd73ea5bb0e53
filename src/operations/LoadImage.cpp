#include "operations/LoadImage.h"

#include "image/FileSource.h"

namespace pelta::operations {

image::VolumeInfo OpenImage(Session& session, RunObserver& observer,
                            const std::filesystem::path& fileName) {
    session.ImageFile.reset();
    session.ImagePath.clear();
    observer.LoadStarted();

    // Throws with the file's name and the system's reason; the window shows it in the error box.
    session.ImageFile = image::FileSource::Open(fileName);
    session.ImagePath = fileName;

    const image::VolumeInfo volume = image::CheckVolume(*session.ImageFile);
    observer.ImageChecked(
        {fileName.filename().string(), volume.Size, volume.SizeOk, volume.HeaderOk, volume.TailOk});
    return volume;
}

std::optional<LoadResult> LoadImage(Session& session, RunObserver& observer,
                                    const std::filesystem::path& fileName) {
    if (session.ExtractRunning()) return std::nullopt;  // the running extraction owns the image
    if (fileName.empty()) return std::nullopt;

    LoadResult result;
    result.Volume = OpenImage(session, observer, fileName);
    const image::VolumeInfo& volume = result.Volume;
    if (!volume.SizeOk || !volume.HeaderOk) return result;
    result.Scan = ScanImage(session, observer);
    return result;
}

}  // namespace pelta::operations
