#include "operations/ScanImage.h"

#include <string>

#include "base/Error.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {

namespace {

class ScanActions : public image::WalkActions {
public:
    ScanActions(Session& session, RunObserver& observer, ScanResult& figures)
        : m_session(session), m_observer(observer), m_figures(figures) {}

    void Folder(image::WalkState& state) override {
        m_session.ConsoleLimits.Entry(state);
        m_session.ConsoleLimits.Folder(state);
        ++m_figures.Folders;
        m_observer.ScanCounted({ScanItem::Folder, false}, m_figures);
    }

    void File(image::WalkState& state) override {
        const image::DirEntry& entry = state.EntryStack[state.Depth];
        m_session.ConsoleLimits.Entry(state);
        ScanStep step{ScanItem::File, false};
        if (entry.Attributes == image::kNormalAttribute) {
            step.Item = ScanItem::NormalFile;
        } else if (IsDefaultXbe(entry.RawName())) {
            m_figures.Titles.push_back(ReadXbeTitle(*m_session.ImageFile, entry));
            step.TitleRead = true;
        }
        m_figures.TotalSize += entry.FileSize;
        m_session.TotalSize = m_figures.TotalSize;
        ++m_figures.Files;
        m_observer.ScanCounted(step, m_figures);
    }

    void Leave(image::WalkState& state) override { m_session.ConsoleLimits.Leave(state); }

    void Complete(image::WalkState& state) override {
        m_session.ConsoleLimits.Complete(state);
        m_observer.ScanFinished(m_figures);
    }

private:
    Session& m_session;
    RunObserver& m_observer;
    ScanResult& m_figures;
};

}  // namespace

void ScanImage(Session& session, RunObserver& observer, ScanResult& figures) {
    if (!session.ImageFile) throw Error("No xISO image is loaded");
    figures = ScanResult{};
    session.TotalSize = 0;
    observer.ScanStarted();
    // Console paths are measured against the game folder given before (see ConsoleCheck); a
    // later choice is measured again from what the check keeps.
    session.ConsoleLimits.Start(session.ConsoleLimits.GameFolder());

    image::WalkState walk;
    walk.ResetTables();
    walk.TableStart = 0;
    const image::RootLocation root = image::ReadRootLocation(*session.ImageFile);
    walk.TableSectors[0] = root.Sector;
    ScanActions actions(session, observer, figures);
    try {
        image::Walk(*session.ImageFile, walk, root.Size, actions);
    } catch (const Error& e) {
        const bool damaged = dynamic_cast<const DamagedImage*>(&e) != nullptr;
        if (damaged) session.ConsoleLimits.Damaged(e.what());
        observer.ScanStopped(figures, damaged);
        throw;
    }
}

ScanResult ScanImage(Session& session, RunObserver& observer) {
    ScanResult figures;
    ScanImage(session, observer, figures);
    return figures;
}

}  // namespace pelta::operations
