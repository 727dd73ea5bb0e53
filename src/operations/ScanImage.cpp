#include "operations/ScanImage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "image/Cp1252.h"
#include "image/Error.h"
#include "image/Volume.h"
#include "image/Walk.h"
#include "operations/XbeTitle.h"

namespace pelta::operations {

namespace {

constexpr std::string_view kTitleCaption = "XBE title               :     ";
constexpr std::string_view kFilesCaption = "Number of files     :     ";
constexpr std::string_view kFoldersCaption = "Number of folders :     ";
constexpr std::string_view kSizeCaption = "Total xISO size     :     ";

// Repainting after every entry would make a scan of thousands of entries slow; the labels
// still visibly advance at this pace.
constexpr auto kRepaintInterval = std::chrono::milliseconds(15);
// Each title appends the whole accumulator again, so the title line grows with the square of
// the number of XBEs; past this length nothing more can be seen and memory would run out.
constexpr size_t kMaxTitleLine = 1024;

int32_t Kilobytes32(int64_t bytes) {
    return static_cast<int32_t>(
        std::min<int64_t>(bytes / 1024, std::numeric_limits<int32_t>::max()));
}

class ScanActions : public image::WalkActions {
public:
    ScanActions(Session& session, Frontend& ui, ScanResult& figures)
        : m_session(session),
          m_ui(ui),
          m_figures(figures),
          m_lastPaint(std::chrono::steady_clock::now()) {
        m_lines[0] = {Text::Label4, std::string(kTitleCaption), false};
        m_lines[1] = {Text::Label5, std::string(kFilesCaption), false};
        m_lines[2] = {Text::Label6, std::string(kFoldersCaption), false};
        m_lines[3] = {Text::Label7, std::string(kSizeCaption), false};
        for (const Line& line : m_lines) {
            m_ui.SetText(line.Which, line.Bytes);
            m_ui.Repaint(line.Which);
        }
    }

    void Folder(image::WalkState& state) override {
        m_session.ConsoleLimits.Entry(state);
        m_session.ConsoleLimits.Folder(state);
        ++m_figures.Folders;
        Set(2, std::string(kFoldersCaption) + std::to_string(m_figures.Folders) + " folders");
        PaintIfDue();
    }

    void File(image::WalkState& state) override {
        const image::DirEntry& entry = state.EntryStack[state.Depth];
        m_session.ConsoleLimits.Entry(state);
        if (entry.Attributes == 128) {
            AddSize(entry.FileSize);
            ++m_figures.Files;
            Set(1, std::string(kFilesCaption) + std::to_string(m_figures.Files));
        } else {
            if (IsDefaultXbe(entry.RawName())) {
                std::string title = ReadXbeTitle(*m_session.ImageFile, entry);
                m_accumulator += title;
                m_figures.Titles.push_back(std::move(title));
                std::string& line = m_lines[0].Bytes;
                line.append(m_accumulator, 0, kMaxTitleLine - std::min(kMaxTitleLine, line.size()));
                m_lines[0].Dirty = true;
            }
            AddSize(entry.FileSize);
            Set(3, std::string(kSizeCaption) + std::to_string(m_figures.TotalSize / 1024) + " Kb");
            ++m_figures.Files;
            Set(1, std::string(kFilesCaption) + std::to_string(m_figures.Files) + " files");
        }
        PaintIfDue();
    }

    void Leave(image::WalkState& state) override { m_session.ConsoleLimits.Leave(state); }

    void Complete(image::WalkState& state) override {
        m_session.ConsoleLimits.Complete(state);
        PaintPending();
        const std::array<std::string, 3> finals = {
            std::to_string(m_figures.Files) + " files",
            std::to_string(m_figures.Folders) + " folders",
            std::to_string(m_figures.TotalSize / 1024) + " Kb",
        };
        for (size_t i = 0; i < finals.size(); ++i) {
            Line& line = m_lines[i + 1];
            const std::string_view base = i == 0   ? kFilesCaption
                                          : i == 1 ? kFoldersCaption
                                                   : kSizeCaption;
            m_ui.SetText(line.Which, base);
            line.Bytes = std::string(base) + finals[i];
            m_ui.SetText(line.Which, line.Bytes);
            m_ui.Repaint(line.Which);
            line.Dirty = false;
        }
        SetBarMaximum(m_session, m_ui, Bar::ProgressBar1, Kilobytes32(m_figures.TotalSize));
        SetBarMaximum(m_session, m_ui, Bar::ProgressBar3, Kilobytes32(m_figures.TotalSize));
        m_ui.SetText(Text::Status0, "Done scanning...");
        m_ui.Repaint(Text::Status0);
        m_ui.SetEnabled(Control::RenXBECheckBox, true);
    }

    // Shows every change not yet on screen.
    void PaintPending() {
        for (Line& line : m_lines) {
            if (!line.Dirty) continue;
            // Names and titles are Windows-1252 bytes; the window shows UTF-8.
            m_ui.SetText(line.Which, image::Cp1252ToUtf8(line.Bytes));
            m_ui.Repaint(line.Which);
            line.Dirty = false;
        }
        m_lastPaint = std::chrono::steady_clock::now();
    }

private:
    struct Line {
        Text Which = Text::Label4;
        std::string Bytes;
        bool Dirty = false;
    };

    void AddSize(int64_t size) {
        m_figures.TotalSize += size;
        m_session.TotalSize = m_figures.TotalSize;
    }

    void Set(size_t index, std::string bytes) {
        m_lines[index].Bytes = std::move(bytes);
        m_lines[index].Dirty = true;
    }

    void PaintIfDue() {
        if (std::chrono::steady_clock::now() - m_lastPaint >= kRepaintInterval) PaintPending();
    }

    Session& m_session;
    Frontend& m_ui;
    ScanResult& m_figures;
    std::array<Line, 4> m_lines;
    std::string m_accumulator;
    std::chrono::steady_clock::time_point m_lastPaint;
};

}  // namespace

void ScanImage(Session& session, Frontend& ui, ScanResult& figures) {
    if (!session.ImageFile) throw Error("No xISO image is loaded");
    figures = ScanResult{};
    session.TotalSize = 0;
    ui.RepaintAll();
    session.Walk.TableStart = 0;

    // Measured against where the upload would put the game now; a later change of the fields
    // is measured again from what the check keeps.
    session.ConsoleLimits.Start(session.Console != nullptr ? session.Console->GameFolderPath()
                                                           : session.ConsoleLimits.GameFolder());
    ScanActions actions(session, ui, figures);
    const int64_t rootSize = image::ReadRootLocation(*session.ImageFile).Size;
    try {
        image::Walk(*session.ImageFile, session.Walk, rootSize, actions);
    } catch (const Error&) {
        // What was counted before the damage stays on show under the error box.
        actions.PaintPending();
        throw;
    }
}

ScanResult ScanImage(Session& session, Frontend& ui) {
    ScanResult figures;
    ScanImage(session, ui, figures);
    return figures;
}

}  // namespace pelta::operations
