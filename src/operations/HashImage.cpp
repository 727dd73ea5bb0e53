/*
 * Hashes a disc image in up to two stages that share one set of pass options. The volume check
 * and, when files are wanted, the walk that lists them come first, so an image that cannot be
 * walked is refused before the long read begins. The whole file is then digested from its raw
 * source, and each listed file from the partition source, whose offsets start at the partition. A
 * stopped pass drops everything gathered so far.
 */
#include "operations/HashImage.h"

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "image/Walk.h"

namespace pelta::operations {

namespace {

struct FileData {
    std::string Path;
    int64_t Offset = 0;  // in the partition
    int64_t Size = 0;
};

// Every file of the image in walk order, with where its data lies.
std::vector<FileData> ListFiles(image::BlockSource& partition) {
    class Lister : public image::WalkActions {
    public:
        void File(const image::WalkStep& step) override {
            const image::DirEntry& entry = step.Entry();
            Files.push_back({image::JoinNames(step.Path, image::NameText::Raw),
                             entry.StartSector * image::kSectorSize, entry.FileSize});
        }
        std::vector<FileData> Files;
    } lister;
    image::Walk(partition, lister);
    // The move is needed: a member of a local is not moved on return by itself, so the list would
    // be copied.
    return std::move(lister.Files);
}

}  // namespace

std::optional<ImageHashes> HashImage(const std::filesystem::path& path,
                                     const HashOptions& options) {
    const std::unique_ptr<image::PartitionSource> image = image::OpenImage(path);
    ImageHashes hashes;
    hashes.FileSize = image->FileSize();
    if (const image::ContainerInfo* container = image->Container()) hashes.Container = *container;
    hashes.Partition = image->Place();
    hashes.PartitionSize = image->Size();
    const image::VolumeInfo volume = image::CheckVolume(*image);
    // A failed check is only recorded here; without Files the image is still hashed.
    hashes.PartitionFound = volume.SizeOk && volume.HeaderOk;

    std::vector<FileData> files;
    int64_t total = hashes.FileSize;
    if (options.Files) {
        if (!volume.SizeOk) throw Error("not an xISO image: 67528 bytes or less");
        if (!volume.HeaderOk) throw Error("not an xISO image: header identifier not found");
        files = ListFiles(*image);
        for (const FileData& f : files) total += f.Size;
    }
    int64_t before = 0;  // bytes of earlier passes, for the progress of the whole command
    // The lambda below holds before by reference, so raising it between passes shifts later
    // reports. For an image of 1000 bytes with files of 300 and 200, total is 1500 and the second
    // file reports from 1300.
    DigestOptions pass = options;
    if (options.Progress) {
        pass.Progress = [&](int64_t done, int64_t) { options.Progress(before + done, total); };
    }

    // One read of the file gives both: the partition is the file's tail. A compressed image is
    // read decompressed, so its digests are those of the image it holds.
    const std::optional<PassDigests> whole =
        DigestPass(image->File(), {0, hashes.FileSize, hashes.Partition.Offset}, pass);
    if (!whole) return std::nullopt;
    if (whole->Read < hashes.FileSize) {
        throw Error(fmt::format(
            "Cannot read file {}: it ended at byte {}, short of the {} bytes it had when opened",
            path.string(), whole->Read, hashes.FileSize));
    }
    hashes.File = whole->Whole;
    hashes.Game = whole->Tail;

    // Must follow the whole-image pass, which uses the same options and may want MD5.
    pass.Md5 = false;
    before = hashes.FileSize;
    for (const FileData& f : files) {
        const std::optional<PassDigests> digests =
            DigestPass(*image, {f.Offset, f.Offset + f.Size, f.Offset}, pass);
        if (!digests) return std::nullopt;
        // Without this test, the digests of a cut file would pass for those of the full one.
        if (digests->Read < f.Size) {
            throw DamagedImage(
                fmt::format("Cannot hash {}: the image holds only {} of its {} bytes",
                            base::Cp1252ToUtf8(f.Path), digests->Read, f.Size));
        }
        hashes.Files.push_back({f.Path, f.Size, digests->Whole.Crc32, digests->Whole.Sha1});
        before += f.Size;
    }
    return hashes;
}

}  // namespace pelta::operations
