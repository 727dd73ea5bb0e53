#include "operations/LoadImage.h"

#include <string>

#include "image/Partition.h"

namespace pelta::operations {

std::optional<LoadResult> LoadImage(Session& session, Frontend& ui,
                                    const std::filesystem::path& fileName) {
    if (session.ExtractRunning) return std::nullopt;  // the running extraction owns the walk state
    session.Walk.ResetTables();
    if (fileName.empty()) return std::nullopt;

    session.AbortRequested = false;
    session.ImageFile.reset();
    session.ImagePath.clear();
    // Nothing of the last image's check may refuse or let through the next one.
    session.ConsoleLimits.Start(session.ConsoleLimits.GameFolder());
    SetBarPosition(session, ui, Bar::ProgressBar3, 0);
    ui.SetEnabled(Control::ExtractButton, false);

    // Throws with the file's name and the system's reason; the window shows it in the error box.
    // A full-disc image is read through its game partition from here on.
    std::unique_ptr<image::PartitionSource> source = image::OpenImage(fileName);
    const int64_t fileSize = source->FileSize();
    LoadResult result;
    result.Partition = source->Place();
    session.ImageFile = std::move(source);
    session.ImagePath = fileName;
    image::BlockSource& image = *session.ImageFile;

    result.Volume = image::CheckVolume(image);
    const image::VolumeInfo& volume = result.Volume;
    ui.SetText(Text::Label1, "File           :     " + fileName.filename().string() + ", " +
                                 std::to_string(fileSize / 1024) + " Kb");
    ui.Repaint(Text::Label1);

    if (!volume.SizeOk) {
        ui.SetText(Text::Label2, "Header ID:     Error! Wrong filesize!");
        ui.SetText(Text::Label3, "Tail ID      :     Error! Wrong filesize!");
        ui.SetText(Text::Status0, "Error! Not an xISO?");
        ui.SetEnabled(Control::AbortButton, false);
        return result;
    }
    if (!volume.HeaderOk) {
        ui.SetText(Text::Label2, "Header ID:     Identifier not found! Possible corruption?");
        return result;
    }
    ui.SetText(Text::Label2, "Header ID:     Identifier found - [OK!]");
    session.Walk.TableSectors[0] = volume.RootSector;
    ui.SetText(Text::Label3, volume.TailOk
                                 ? "Tail ID      :     Identifier found - [OK!]"
                                 : "Tail ID      :     Identifier not found! Possible corruption?");
    ui.Repaint(Text::Label3);
    ui.SetEnabled(Control::RadioGroup, true);
    ui.ClearMode();
    ui.SetText(Text::Status0, "Please wait - Scanning xISO...");
    ui.Repaint(Text::Status0);
    result.Scan = ScanImage(session, ui);
    return result;
}

}  // namespace pelta::operations
