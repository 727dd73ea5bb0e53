// The load checks, the directory walk and the scan over arbitrary image bytes. Any failure must
// come out as pelta::Error; a crash, a sanitizer report, a hang or runaway memory is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzImage.h"
#include "base/Error.h"
#include "image/ImagePath.h"
#include "image/MemorySource.h"
#include "image/Names.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/ExtractPaths.h"
#include "operations/RunObserver.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"
#include "operations/XbeTitle.h"

using namespace pelta;

namespace {

// The extraction's view of every entry: the local name it would give it, or its refusal.
class NameEveryEntry : public image::WalkActions {
public:
    explicit NameEveryEntry(image::BlockSource& image) : m_image(image) {}
    void Folder(const image::WalkStep& s) override { Visit(s); }
    void File(const image::WalkStep& s) override { Visit(s); }

private:
    void Visit(const image::WalkStep& s) {
        Name(s.Entry());
        // The lookup finds what the walk hands out, by the path a user would type for it.
        constexpr int kLookedUp = 32;
        if (++m_seen > kLookedUp) return;
        const image::ImagePath path(image::JoinNames(s.Path, image::NameText::Utf8));
        const auto found = path.LookUp(m_image);
        if (!found || found->size() != s.Path.size() || found->back().Key() != s.Entry().Key())
            std::abort();
    }

    static void Name(const image::DirEntry& entry) {
        // The walk hands out no entry whose name the rule refuses.
        if (image::FindNameFault({entry.Name.data(), static_cast<size_t>(entry.NameLength)}))
            std::abort();
        try {
            const std::string name = operations::LocalName(entry);
            if (name.empty() || name == "." || name == ".." ||
                name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
                std::abort();  // a name that could leave the extraction folder
            }
        } catch (const DamagedImage&) {
        }
    }

    image::BlockSource& m_image;
    int m_seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    operations::Session session;
    session.ImageFile = std::make_unique<image::MemorySource>(fuzz::ImageFromInput(data, size));
    // The load's checks and the walk read the root's place alike.
    const image::VolumeInfo volume = image::CheckVolume(*session.ImageFile);
    if (volume.HeaderOk && static_cast<int64_t>(volume.RootSector) !=
                               image::ReadRootLocation(*session.ImageFile).Sector)
        std::abort();

    operations::RunObserver ui;  // does nothing
    operations::ScanResult figures;
    // The scan runs whatever the header says: the walk must be safe for any descriptor.
    try {
        operations::ScanImage(session, ui, figures);
    } catch (const Error&) {
        // A damaged image: reported, which is what must happen.
    }
    // The same walk as the extraction's, naming every entry as it would.
    NameEveryEntry names(*session.ImageFile);
    try {
        image::Walk(*session.ImageFile, names);
    } catch (const Error&) {
    }

    // The figures the scan shows can only come from entries the image has room for.
    const int64_t entries = figures.Files + figures.Folders;
    if (entries < 0 || entries > session.ImageFile->Size() / 14 + 1) std::abort();
    // A title is at most 40 UTF-16 units, and no unit takes more than 3 bytes in UTF-8 (a
    // surrogate pair's two take 4, a lone surrogate reads as U+FFFD).
    for (const std::string& title : figures.Titles) {
        if (title.size() > operations::kMaxTitleUnits * 3) std::abort();
    }
    return 0;
}
