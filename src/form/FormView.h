#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "form/Surface.h"
#include "operations/ExtractImage.h"
#include "operations/RunObserver.h"
#include "settings/SettingsFile.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::form {

// A progress bar as the window's bars behave: the position always lies within 0..maximum.
struct BarModel {
    int32_t Position = 0;
    int32_t Maximum = 100;
};

// The window's side of the operations: turns what they report into the window's texts, bars
// and buttons, in the order the window shows them, on a surface that knows the controls.
class FormView : public operations::RunObserver {
public:
    explicit FormView(Surface& ui) : m_ui(ui) {}

    Surface& Controls() { return m_ui; }
    // Back to the state of a fresh window.
    void Reset();
    const BarModel& BarOf(Bar bar) const { return m_bars[Index(bar)]; }
    void SetBarMaximum(Bar bar, int32_t maximum);
    void SetBarPosition(Bar bar, int32_t position);

    void Pump() override { m_ui.Pump(); }
    double Now() const override { return m_ui.Now(); }

    void LoadStarted() override;
    void ImageChecked(const operations::ImageCheck& check) override;
    void ScanStarted() override;
    void ScanCounted(const operations::ScanStep& step,
                     const operations::ScanFigures& figures) override;
    void ScanFinished(const operations::ScanFigures& figures) override;
    void ScanStopped(const operations::ScanFigures& figures, bool damaged) override;

    void RunStarted(const operations::RunOptions& options) override;
    void FolderCreated(std::string_view name) override;
    void FileStarted(std::string_view name, int64_t size) override;
    void BytesCopied(int64_t copied, int64_t size) override;
    void RunCompleted(operations::Mode mode) override;
    bool RunAborted(bool closing) override;
    void AbortSettled(bool canExtract) override;

    void ConsoleConnecting(std::string_view host, uint16_t port) override;
    void ConsoleConnected() override;
    void ConsoleFolder(std::string_view rawPath) override;
    void SendStarted(std::string_view rawName, int64_t size) override;
    void SendAdvanced(const transfer::SendFigures& figures) override;
    void SendFinished(int64_t size) override;
    void ConsoleUploaded() override;

    // What the controls hold now, as the choices of a run into destination (the window's temp
    // folder, made private when missing).
    operations::RunOptions RunChoices(const std::filesystem::path& destination) const;
    // The Extract button: a run with those choices (in Pelta mode the staged upload to
    // console).
    operations::ExtractOutcome Extract(operations::Session& session,
                                       const std::filesystem::path& destination,
                                       transfer::ConsoleSteps* console);
    // The Abort button: the run under way stops at its next test.
    void Abort(operations::Session& session);
    // The window's clock: the time since the run began.
    void TimerTick();
    void SetRunStart(double dayClock) { m_runStart = dayClock; }

    // The console fields: what the settings hold, and what a run or a save takes from them.
    void ShowSetting(settings::Line line, std::string_view value);
    transfer::ConsoleSettings FieldSettings() const;
    // The settings load at start and the Save button, on the window's fields.
    void LoadSettings(const std::filesystem::path& programFolder,
                      const std::optional<std::filesystem::path>& keyFolder = std::nullopt);
    void SaveSettings(const std::filesystem::path& programFolder,
                      const std::optional<std::filesystem::path>& keyFolder = std::nullopt);

private:
    struct Line {
        Text Which = Text::Label4;
        std::string Bytes;
        bool Dirty = false;
    };

    static size_t Index(Bar bar) { return static_cast<size_t>(bar); }
    void SetLine(size_t index, std::string bytes);
    void PaintLines();
    void PaintLinesIfDue();
    void ShowContainer(const std::optional<image::ContainerInfo>& container);

    Surface& m_ui;
    std::array<BarModel, 3> m_bars{};
    // The scan's four lines, painted at a steady pace rather than after every entry.
    std::array<Line, 4> m_lines{};
    std::string m_titles;
    std::chrono::steady_clock::time_point m_lastPaint{};
    double m_runStart = 0.0;
    int64_t m_shownKb = 0;
    bool m_containerShown = false;
};

}  // namespace pelta::form
