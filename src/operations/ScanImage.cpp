/*
 * Walks the open image once, adding up files, folders, bytes and titles while the same steps feed
 * the session's console check. ScanImage resets the figures and the check, then the walk drives
 * ScanActions, which updates both before it reports an entry. The figures belong to the caller, so
 * they outlast a scan that throws.
 */
#include "operations/ScanImage.h"

#include <string>

#include "base/Error.h"
#include "image/Walk.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {

namespace {

class ScanActions : public image::WalkActions {
public:
    ScanActions(Session& session, RunObserver& observer, ScanResult& figures)
        : m_session(session), m_observer(observer), m_figures(figures) {}

    void Folder(const image::WalkStep& step) override {
        m_session.ConsoleLimits.Entry(step);
        m_session.ConsoleLimits.Folder(step);
        ++m_figures.Folders;
        m_observer.ScanCounted({ScanItem::Folder, false, step.Path}, m_figures);
    }

    void File(const image::WalkStep& step) override {
        const image::DirEntry& entry = step.Entry();
        m_session.ConsoleLimits.Entry(step);
        ScanStep report{ScanItem::File, false, step.Path};
        // An entry with exactly the normal attribute is never tested for a title, whatever its
        // name.
        if (entry.Attributes == image::kNormalAttribute) {
            report.Item = ScanItem::NormalFile;
        } else if (IsDefaultXbe(entry.RawName())) {
            // The title is read before the file is counted: if reading throws, neither Titles,
            // TotalSize nor Files includes this file.
            m_figures.Titles.push_back(ReadXbeTitle(*m_session.ImageFile, entry));
            report.TitleRead = true;
        }
        m_figures.TotalSize += entry.FileSize;
        m_session.TotalSize = m_figures.TotalSize;
        ++m_figures.Files;
        m_observer.ScanCounted(report, m_figures);
    }

    void Leave(const image::WalkStep& folder) override { m_session.ConsoleLimits.Leave(folder); }

    void Complete() override {
        // The check is completed first, so an observer told that the scan finished finds it
        // settled.
        m_session.ConsoleLimits.Complete();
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

    ScanActions actions(session, observer, figures);
    try {
        image::Walk(*session.ImageFile, actions);
    } catch (const Error& e) {
        // Only DamagedImage marks the check as damaged; another Error, such as a failed read, is
        // reported with damaged false. Both are rethrown with their own type.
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
