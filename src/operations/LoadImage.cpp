#include "operations/LoadImage.h"

#include <utility>

#include <fmt/core.h>

#include "base/Error.h"
#include "image/Partition.h"

namespace pelta::operations {

LoadResult OpenAndCheck(Session& session, RunObserver& observer,
                        const std::filesystem::path& fileName) {
    session.ImageFile.reset();
    session.ImagePath.clear();
    // Nothing of the last image's check may refuse or let through the next one.
    session.ConsoleLimits.Start(session.ConsoleLimits.GameFolder());
    observer.LoadStarted();

    // Throws with the file's name and the system's reason; the window shows it in the error box.
    // A full-disc image is read through its game partition from here on.
    std::unique_ptr<image::PartitionSource> source = image::OpenImage(fileName);
    LoadResult result;
    result.Partition = source->Place();
    result.FileSize = source->FileSize();
    session.ImageFile = std::move(source);
    session.ImagePath = fileName;

    result.Volume = image::CheckVolume(*session.ImageFile);
    const image::VolumeInfo& volume = result.Volume;
    ImageCheck check{fileName.filename().string(),
                     result.FileSize,
                     volume.SizeOk,
                     volume.HeaderOk,
                     volume.TailOk,
                     std::nullopt};
    if (const image::ContainerInfo* container = session.ImageFile->Container())
        check.Container = *container;
    observer.ImageChecked(check);
    return result;
}

std::optional<LoadResult> LoadImage(Session& session, RunObserver& observer,
                                    const std::filesystem::path& fileName) {
    if (session.ExtractRunning()) return std::nullopt;  // the running extraction owns the image
    if (fileName.empty()) return std::nullopt;

    LoadResult result = OpenAndCheck(session, observer, fileName);
    const image::VolumeInfo& volume = result.Volume;
    if (!volume.SizeOk || !volume.HeaderOk) return result;
    result.Scan = ScanImage(session, observer);
    return result;
}

LoadResult LoadXisoImage(Session& session, RunObserver& observer,
                         const std::filesystem::path& fileName) {
    std::optional<LoadResult> loaded = LoadImage(session, observer, fileName);
    if (!loaded) throw Error(fmt::format("Cannot load {}", fileName.string()));
    if (!loaded->Volume.SizeOk)
        throw Error(fmt::format("{} is not an xISO image: it is too small", fileName.string()));
    if (!loaded->Volume.HeaderOk || !loaded->Scan) {
        throw Error(fmt::format("{} is not an xISO image: its header identifier is missing",
                                fileName.string()));
    }
    return std::move(*loaded);
}

}  // namespace pelta::operations
