/*
 * Turns the reports of a load, scan, extraction or upload into texts, bar positions and button
 * states on a Surface, and turns the control values back into run options and settings. The
 * operations call the observer methods in the order of the work, so a later call relies on what an
 * earlier one left: the scan sets the bar maxima that copying and sending fill, and the run start
 * sets the time the clock counts from. Scan lines are held in m_lines and painted at intervals,
 * while other texts go straight to the surface. Bar values are kept here too, because positions
 * are advanced from the model and the surface is never asked for them.
 */
#include "form/FormView.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <sodium.h>

#include "base/Cp1252.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "operations/SettingsSteps.h"
#include "operations/UploadImage.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::form {

using operations::Mode;

namespace {

constexpr std::string_view kTitleCaption = "XBE title               :     ";
constexpr std::string_view kFilesCaption = "Number of files     :     ";
constexpr std::string_view kFoldersCaption = "Number of folders :     ";
constexpr std::string_view kSizeCaption = "Total xISO size     :     ";
constexpr std::string_view kExtractedText = "xISO image extracted.";
constexpr std::string_view kAbortQuestion =
    "User aborted xISO operation.\rManually delete the files in Pelta temp dir (and on the Xbox)!";
constexpr const char* kNoSettingsInfo =
    "Please enter your settings and save them.\r(Xbox IP, Login, Password etc.)";
constexpr const char* kUnreadableInfo =
    "The saved password could not be read: it was saved by another user or on another machine, "
    "or the settings file is damaged.\rPlease enter the password again and save.";

// After the console's refusal of the game folder: an aborted or failed run leaves its folder
// there, and the next run cannot make it again.
constexpr std::string_view kLeftFolderHint =
    "If it is left from an earlier run (an Abort or a failure leaves it): delete it on the "
    "console, choose another Game dir name, or finish that upload with xisopelta-cli upload "
    "--resume.";

// Repainting after every entry would make a scan of thousands of entries slow; the labels
// still visibly advance at this pace.
constexpr auto kRepaintInterval = std::chrono::milliseconds(15);
// Each title appends every title so far again, so the title line grows with the square of the
// number of XBEs; past this length nothing more can be seen and memory would run out.
constexpr size_t kMaxTitleLine = 1024;

// Bars count in whole Kb because their values are 32-bit and an image size in bytes may not fit.
// The division drops the remainder, so 3,000,000 bytes give 2929 and anything under 1024 gives 0.
// Larger results stop at the int32_t maximum instead of wrapping to a negative number.
int32_t Kilobytes32(int64_t bytes) {
    return static_cast<int32_t>(
        std::min<int64_t>(bytes / 1024, std::numeric_limits<int32_t>::max()));
}

// Hours can be 24 when DecodeTime rounds up to a full day; TimerTick folds that back to 0.
struct TimeOfDay {
    int64_t Hours, Minutes, Seconds;
};

// The time-of-day part of a day-based date-time, rounded to the millisecond.
TimeOfDay DecodeTime(double dateTime) {
    double whole = 0.0;
    // modf splits off the whole days, which are dropped, and fabs keeps a negative difference
    // usable, as when the clock was set back. For 1.25 the fraction is 0.25, which is 21,600,000
    // ms and so 6:00:00. A fraction of 0.999999999 rounds up to 86,400,000 ms and gives 24 hours.
    const double fraction = std::fabs(std::modf(dateTime, &whole));
    const auto ms = static_cast<int64_t>(std::llround(fraction * 86'400'000.0));
    return {ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60};
}

}  // namespace

// Resets the model only; the surface gets no call, so whatever the controls show stays until they
// are set again. The cleared lines are not dirty, so PaintLines does nothing with them until
// ScanStarted has given each its label.
void FormView::Reset() {
    m_bars = {};
    m_lines = {};
    m_titles.clear();
    m_lastPaint = {};
    m_runStart = 0.0;
    m_shownKb = 0;
    m_containerShown = false;
}

// A negative maximum becomes 0, and the position is pulled down with the maximum to keep it within
// 0..maximum: a bar at 80 of 100 given a maximum of 50 ends at 50. Raising the maximum leaves the
// position as it was.
void FormView::SetBarMaximum(Bar bar, int32_t maximum) {
    BarModel& model = m_bars[Index(bar)];
    model.Maximum = std::max<int32_t>(maximum, 0);
    model.Position = std::clamp(model.Position, 0, model.Maximum);
    m_ui.SetBar(bar, model.Position, model.Maximum);
}

// The position is limited by the maximum in force now, so a caller that changes both sets the
// maximum first; otherwise the new position is cut to the old range.
void FormView::SetBarPosition(Bar bar, int32_t position) {
    BarModel& model = m_bars[Index(bar)];
    model.Position = std::clamp(position, 0, model.Maximum);
    m_ui.SetBar(bar, model.Position, model.Maximum);
}

// ---- Load and scan -----------------------------------------------------------------------

void FormView::LoadStarted() {
    SetBarPosition(Bar::ProgressBar3, 0);
    m_ui.SetEnabled(Control::ExtractButton, false);
}

// Works as a chain of checks, each ending the method with the texts that fit it. The mode group is
// enabled only when both the size and the header passed. A missing tail is merely reported, and
// such an image goes on to the scan.
void FormView::ImageChecked(const operations::ImageCheck& check) {
    m_ui.SetText(Text::Label1, "File           :     " + base::PrintableUtf8(check.FileName) +
                                   ", " + std::to_string(check.Size / 1024) + " Kb");
    m_ui.Repaint(Text::Label1);
    ShowContainer(check.Container);
    if (!check.SizeOk) {
        m_ui.SetText(Text::Label2, "Header ID:     Error! Wrong filesize!");
        m_ui.SetText(Text::Label3, "Tail ID      :     Error! Wrong filesize!");
        m_ui.SetText(Text::Status0, "Error! Not an xISO?");
        m_ui.SetEnabled(Control::AbortButton, false);
        return;
    }
    if (!check.HeaderOk) {
        m_ui.SetText(Text::Label2, "Header ID:     Identifier not found! Possible corruption?");
        return;
    }
    m_ui.SetText(Text::Label2, "Header ID:     Identifier found - [OK!]");
    m_ui.SetText(Text::Label3,
                 check.TailOk ? "Tail ID      :     Identifier found - [OK!]"
                              : "Tail ID      :     Identifier not found! Possible corruption?");
    m_ui.Repaint(Text::Label3);
    m_ui.SetEnabled(Control::RadioGroup, true);
    // The group starts with nothing chosen for each newly accepted image, so the mode of the
    // previous one is not carried over.
    m_ui.ClearMode();
    m_ui.SetText(Text::Status0, "Please wait - Scanning xISO...");
    m_ui.Repaint(Text::Status0);
}

// "CCI, ratio 70 %" beside the size, which is the decompressed image's, and in its hint the
// files and both sizes. Nothing is set for a plain image unless a compressed one was shown.
void FormView::ShowContainer(const std::optional<image::ContainerInfo>& container) {
    if (!container) {
        if (!m_containerShown) return;
        m_ui.SetText(Text::ContainerLabel, "");
        m_ui.SetHint(Text::ContainerLabel, "");
        m_containerShown = false;
        return;
    }
    std::string format = container->Format;
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Rounded once and used in both the label and the hint, so the two always agree: a ratio of
    // 0.704 shows as 70 %.
    const auto percent = static_cast<int64_t>(std::lround(container->Ratio() * 100.0));
    m_ui.SetText(Text::ContainerLabel, fmt::format("{}, ratio {} %", format, percent));
    const size_t files = container->Slices.size();
    std::string hint =
        fmt::format("Compressed image: {} in {} file{}", format, files, files == 1 ? "" : "s");
    for (const std::filesystem::path& slice : container->Slices)
        hint += "\r" + base::PrintableUtf8(slice.filename().string());
    hint += fmt::format("\r{} Kb stored for an image of {} Kb ({} %)",
                        container->StoredBytes / 1024, container->PlainBytes / 1024, percent);
    m_ui.SetHint(Text::ContainerLabel, hint);
    m_ui.Repaint(Text::ContainerLabel);
    m_containerShown = true;
}

// Gives the four line slots their labels. The order is fixed, since ScanCounted and ScanFinished
// address them by index: 0 title, 1 files, 2 folders, 3 size. Captions are painted at once, and
// m_lastPaint starts here, so the first counts wait a full interval before they appear.
void FormView::ScanStarted() {
    m_ui.RepaintAll();
    m_titles.clear();
    m_lines[0] = {Text::Label4, std::string(kTitleCaption), false};
    m_lines[1] = {Text::Label5, std::string(kFilesCaption), false};
    m_lines[2] = {Text::Label6, std::string(kFoldersCaption), false};
    m_lines[3] = {Text::Label7, std::string(kSizeCaption), false};
    for (const Line& line : m_lines) {
        m_ui.SetText(line.Which, line.Bytes);
        m_ui.Repaint(line.Which);
    }
    m_lastPaint = std::chrono::steady_clock::now();
}

// Each step changes only the lines its kind of item affects and marks them dirty. Whether they are
// painted now is decided at the end, so several entries within one interval cost a single repaint.
void FormView::ScanCounted(const operations::ScanStep& step,
                           const operations::ScanFigures& figures) {
    switch (step.Item) {
        case operations::ScanItem::Folder:
            SetLine(2, std::string(kFoldersCaption) + std::to_string(figures.Folders) + " folders");
            break;
        case operations::ScanItem::NormalFile:
            SetLine(1, std::string(kFilesCaption) + std::to_string(figures.Files));
            break;
        case operations::ScanItem::File:
            if (step.TitleRead && !figures.Titles.empty()) {
                // m_titles collects all titles, and the whole collection is appended to the line
                // each time. With titles "A" and then "B" the line grows by "A" and then by "AB",
                // showing "AAB".
                m_titles += figures.Titles.back();
                std::string& line = m_lines[0].Bytes;
                // The bytes still free on the line; the inner min keeps the unsigned subtraction
                // from wrapping once the line is full. If the titles do not fit, the loop moves
                // the cut back while the first byte left out is a UTF-8 continuation byte. With
                // room 5 and a two-byte character at offsets 4 and 5, room becomes 4 and the
                // character is left out whole.
                size_t room = kMaxTitleLine - std::min(kMaxTitleLine, line.size());
                // Never half a character at the cut.
                while (room > 0 && room < m_titles.size() &&
                       (static_cast<unsigned char>(m_titles[room]) & 0xC0) == 0x80)
                    --room;
                // append takes at most what m_titles holds, so a room larger than the text adds
                // all of it, and a room of 0 adds nothing.
                line.append(m_titles, 0, room);
                m_lines[0].Dirty = true;
            }
            SetLine(3,
                    std::string(kSizeCaption) + std::to_string(figures.TotalSize / 1024) + " Kb");
            SetLine(1, std::string(kFilesCaption) + std::to_string(figures.Files) + " files");
            break;
    }
    PaintLinesIfDue();
}

void FormView::ScanFinished(const operations::ScanFigures& figures) {
    // Flushes what the last interval held back. The title line needs this most, since the loop
    // below rewrites only the other three.
    PaintLines();
    const std::array<std::string, 3> finals = {
        std::to_string(figures.Files) + " files",
        std::to_string(figures.Folders) + " folders",
        std::to_string(figures.TotalSize / 1024) + " Kb",
    };
    const std::array<std::string_view, 3> captions = {kFilesCaption, kFoldersCaption, kSizeCaption};
    for (size_t i = 0; i < finals.size(); ++i) {
        // Offset by one because slot 0 is the title, which has no final figure.
        Line& line = m_lines[i + 1];
        m_ui.SetText(line.Which, captions[i]);
        line.Bytes = std::string(captions[i]) + finals[i];
        m_ui.SetText(line.Which, line.Bytes);
        m_ui.Repaint(line.Which);
        // The text just set is final, so a later PaintLines must not send this line again.
        line.Dirty = false;
    }
    // Both bars get the whole image in Kb as their range: BytesCopied advances the first during
    // extraction, and SendFinished the third, file by file, during an upload.
    SetBarMaximum(Bar::ProgressBar1, Kilobytes32(figures.TotalSize));
    SetBarMaximum(Bar::ProgressBar3, Kilobytes32(figures.TotalSize));
    m_ui.SetText(Text::Status0, "Done scanning...");
    m_ui.Repaint(Text::Status0);
    m_ui.SetEnabled(Control::RenXBECheckBox, true);
}

void FormView::ScanStopped(const operations::ScanFigures&, bool damaged) {
    // What was counted before the damage stays on show under the error box, and the activity
    // panel no longer claims that a scan is under way.
    PaintLines();
    m_ui.SetText(Text::Status0,
                 damaged ? "Scan stopped - damaged xISO!" : "Scan stopped - read error!");
    m_ui.Repaint(Text::Status0);
}

// Only stores the text. It reaches the window through PaintLines, so a caller outside the scan's
// steps has to paint it itself.
void FormView::SetLine(size_t index, std::string bytes) {
    m_lines[index].Bytes = std::move(bytes);
    m_lines[index].Dirty = true;
}

void FormView::PaintLines() {
    for (Line& line : m_lines) {
        if (!line.Dirty) continue;
        // Titles come from the image: shown with their control characters escaped.
        m_ui.SetText(line.Which, base::PrintableUtf8(line.Bytes));
        m_ui.Repaint(line.Which);
        line.Dirty = false;
    }
    m_lastPaint = std::chrono::steady_clock::now();
}

// Text that is not yet due stays dirty. It is painted with a later step or, if none follows, by
// ScanFinished or ScanStopped.
void FormView::PaintLinesIfDue() {
    if (std::chrono::steady_clock::now() - m_lastPaint >= kRepaintInterval) PaintLines();
}

// ---- Extraction ----------------------------------------------------------------------------

void FormView::RunStarted(const operations::RunOptions&) {
    m_ui.Focus(Control::ExtractButton);
    m_ui.SetText(Text::Label18, "Elapsed: ");
    // Taken before the timer is enabled, so that the first tick already measures from this run and
    // not from the previous one.
    m_runStart = m_ui.Now();
    m_ui.SetEnabled(Control::Timer1, true);
    m_ui.SetEnabled(Control::AbortButton, true);
}

void FormView::FolderCreated(std::string_view name) {
    m_ui.SetText(Text::Status0, "Creating dir " + base::PrintableUtf8(name) + "...");
    m_ui.Repaint(Text::Status0);
}

void FormView::FileStarted(std::string_view name, int64_t size) {
    // BytesCopied receives a running total for each file. Without this reset a new file would not
    // move the bar until it had passed the size reached by the one before.
    m_shownKb = 0;
    m_ui.SetText(Text::Status0, "");
    m_ui.SetText(Text::Status0, "Extracting " + base::PrintableUtf8(name) + " (" +
                                    std::to_string(size) + ") bytes...");
    m_ui.Repaint(Text::Status0);
}

// Adds only the whole Kb gained since the last call. Totals of 1500 and then 2100 bytes are 1 and
// 2 Kb, so each call moves the bar by one; a call that completes no further Kb leaves the bar
// untouched. The sum is made in 64 bits and capped before the cast.
void FormView::BytesCopied(int64_t copied, int64_t) {
    const int64_t kb = copied / 1024;
    if (kb > m_shownKb) {
        const int64_t next = BarOf(Bar::ProgressBar1).Position + (kb - m_shownKb);
        SetBarPosition(Bar::ProgressBar1, static_cast<int32_t>(std::min<int64_t>(next, INT32_MAX)));
        m_shownKb = kb;
    }
}

// Only a local run ends here for the user. In the other modes the timer keeps running, and for an
// upload ConsoleUploaded stops it and shows the closing message.
void FormView::RunCompleted(Mode mode) {
    if (mode == Mode::Local) {
        // Stopped before the message, so the elapsed time does not count on while the user reads
        // it.
        m_ui.SetEnabled(Control::Timer1, false);
        m_ui.Info(kExtractedText);
        m_ui.SetText(Text::Status0, "Done!");
    }
    SetBarPosition(Bar::ProgressBar1, 0);
    SetBarPosition(Bar::ProgressBar3, 0);
}

// Puts bars, speed and clock back first, so the window already shows the stopped state when the
// question appears. When closing is true the question is skipped and the result is true; otherwise
// the result is the user's answer.
bool FormView::RunAborted(bool closing) {
    m_ui.SetText(Text::Status0, "Aborted.");
    m_ui.SetText(Text::Status1, "Aborted.");
    SetBarPosition(Bar::ProgressBar1, 0);
    SetBarPosition(Bar::ProgressBar2, 0);
    SetBarPosition(Bar::ProgressBar3, 0);
    m_ui.SetText(Text::Label16, "Average speed: ");
    m_ui.SetEnabled(Control::Timer1, false);
    // A window that is closing has already had its answer.
    return closing || m_ui.AskOkCancel(kAbortQuestion);
}

// The counterpart of Abort, which disables the Extract button. No other method here enables it, so
// with canExtract false it stays disabled.
void FormView::AbortSettled(bool canExtract) {
    if (canExtract) m_ui.SetEnabled(Control::ExtractButton, true);
}

// Reads the controls at the moment of the call; later changes in the window do not reach the
// returned options. A checked title box with an empty field counts as no title, so Title is left
// unset. The console fields are copied whatever the mode.
operations::RunOptions FormView::RunChoices(const std::filesystem::path& destination) const {
    operations::RunOptions options;
    options.Mode = m_ui.GetMode();
    if (m_ui.TitleChecked()) {
        std::string title = m_ui.FieldText(Field::RenXBEEdit);
        if (!title.empty()) options.Title = std::move(title);
    }
    options.Destination = destination;
    // The window unpacks only into its own temp folder.
    options.PrivateDestination = true;
    options.Console = FieldSettings();
    return options;
}

// Uploads only when the mode is Pelta and a console was given; without a console even Pelta mode
// takes the plain extraction path. This object is passed as the observer in both cases, so the
// window follows either one through the methods above.
operations::ExtractOutcome FormView::Extract(operations::Session& session,
                                             const std::filesystem::path& destination,
                                             transfer::ConsoleSteps* console) {
    operations::RunOptions choices = RunChoices(destination);
    if (choices.Mode != Mode::Pelta || console == nullptr)
        return operations::RunExtraction(session, *this, choices);
    // choices is moved from here and must not be read afterwards.
    const operations::UploadResult upload = operations::UploadImage(
        session, *this, {std::move(choices), operations::UploadSource::Staged}, *console);
    // The window shows a failure in its error box, as it came.
    if (upload.Failure) {
        // Rethrowing is the way to learn the type of a stored exception. Only GameFolderRefused is
        // caught, to add the hint about a left folder; any other type leaves the method unchanged.
        // The return below is therefore reached only without a failure.
        try {
            std::rethrow_exception(upload.Failure);
        } catch (const transfer::GameFolderRefused& e) {
            std::string text = e.what();
            // Puts the hint on a line of its own without leaving an empty line when the message
            // already ends in a line break.
            if (!text.empty() && text.back() != '\n') text += '\n';
            throw transfer::GameFolderRefused(text + std::string(kLeftFolderHint));
        }
    }
    return upload.Walk;
}

// Only asks for the stop; the run itself reports it later through RunAborted. Both buttons are
// disabled so that neither a second abort nor a new run can be started from them meanwhile, and
// pumping lets the window show this at once.
void FormView::Abort(operations::Session& session) {
    operations::RequestAbort(session);
    m_ui.SetEnabled(Control::ExtractButton, false);
    m_ui.SetEnabled(Control::AbortButton, false);
    m_ui.Pump();
}

void FormView::TimerTick() {
    m_ui.Pump();
    const TimeOfDay elapsed = DecodeTime(m_ui.Now() - m_runStart);
    // Whole days are already gone, so a run of 30 hours shows 06:00:00; the remainder by 24 also
    // turns a rounded-up 24 into 00.
    m_ui.SetText(Text::Label18, fmt::format("Elapsed: {:02}:{:02}:{:02}", elapsed.Hours % 24,
                                            elapsed.Minutes, elapsed.Seconds));
    m_ui.Repaint(Text::Label18);
    m_ui.Pump();
}

// ---- The console ---------------------------------------------------------------------------

void FormView::ConsoleConnecting(std::string_view, uint16_t) {
    m_ui.SetText(Text::Status0, "Connecting to Xbox...");
}

void FormView::ConsoleConnected() {
    m_ui.SetText(Text::Status1, "Connected!");
    m_ui.SetText(Text::Status0, "Idle...");
}

void FormView::ConsoleFolder(std::string_view rawPath) {
    // The console's path is in Windows-1252, while the surface takes UTF-8, so it is converted as
    // well as made printable.
    m_ui.SetText(Text::Status1, "PWD: " + base::PrintableCp1252(rawPath));
}

// Bar 2 covers one file at a time. Its maximum is also the amount SendFinished adds to bar 3, so
// it must be set for every file, even one under 1024 bytes, which gives 0.
void FormView::SendStarted(std::string_view, int64_t size) {
    SetBarMaximum(Bar::ProgressBar2, Kilobytes32(size));
    SetBarPosition(Bar::ProgressBar2, 0);
    m_ui.Repaint(Text::Label18);
    m_ui.Pump();
}

void FormView::SendAdvanced(const transfer::SendFigures& figures) {
    const long long rounded = std::llround(figures.Speed);
    // A speed that rounds to 0, such as 0.4, is shown as no number at all; 312.6 shows as 313.
    const std::string speed = rounded == 0 ? std::string() : std::to_string(rounded);
    m_ui.SetText(Text::Label16, "Average speed: " + speed + " KBps");
    m_ui.SetText(Text::Status1,
                 fmt::format("{}Kb out of {}Kb", figures.Sent / 1024, figures.Size / 1024));
    m_ui.Repaint(Text::Status1);
    SetBarPosition(Bar::ProgressBar2, Kilobytes32(figures.Sent));
    m_ui.Repaint(Text::Label18);
    m_ui.Pump();
}

// Adds the file's full size in Kb to the overall bar, taken from bar 2's maximum and not its
// position, so the sum does not depend on how far the last progress report came. The addition is
// done in 64 bits because two int32_t values can exceed the type. Bar 2 is emptied only after it
// has been read.
void FormView::SendFinished(int64_t) {
    const int64_t advanced =
        static_cast<int64_t>(BarOf(Bar::ProgressBar3).Position) + BarOf(Bar::ProgressBar2).Maximum;
    SetBarPosition(Bar::ProgressBar3, static_cast<int32_t>(std::min<int64_t>(
                                          advanced, std::numeric_limits<int32_t>::max())));
    SetBarPosition(Bar::ProgressBar2, 0);
    m_ui.Repaint(Text::Label18);
    m_ui.Pump();
}

void FormView::ConsoleUploaded() {
    // The upload's clock stops before the closing message, as RunCompleted does for a local run.
    m_ui.SetEnabled(Control::Timer1, false);
    m_ui.SetText(Text::Status1, "Disconnected...");
    m_ui.SetText(Text::Status0, "xISO image uploaded.");
    m_ui.SetText(Text::Label16, "Average speed: ");
    m_ui.Info("xISO image PeltaRED!");
}

// ---- Settings ------------------------------------------------------------------------------

void FormView::ShowSetting(settings::Line line, std::string_view value) {
    switch (line) {
        case settings::Line::Ip:
            m_ui.SetFieldText(Field::XboxIPEdit, value);
            break;
        case settings::Line::Login:
            m_ui.SetFieldText(Field::LoginEdit, value);
            break;
        case settings::Line::Password:
            m_ui.SetFieldText(Field::PassEdit, value);
            break;
        case settings::Line::Partition:
            m_ui.SetFieldText(Field::PartEdit, value);
            break;
    }
}

// Takes the fields as they stand, without checking them; empty ones come back as empty strings.
// The result holds the password in plain form, which is why SaveSettings wipes its copy.
transfer::ConsoleSettings FormView::FieldSettings() const {
    transfer::ConsoleSettings settings;
    settings.Host = m_ui.FieldText(Field::XboxIPEdit);
    settings.Login = m_ui.FieldText(Field::LoginEdit);
    settings.Password = m_ui.FieldText(Field::PassEdit);
    settings.Partition = m_ui.FieldText(Field::PartEdit);
    settings.GameFolder = m_ui.FieldText(Field::XboxDirEdit);
    return settings;
}

void FormView::LoadSettings(const std::filesystem::path& programFolder,
                            const std::optional<std::filesystem::path>& keyFolder) {
    const auto show = [this](settings::Line line, std::string_view value) {
        ShowSetting(line, value);
    };
    // The fields are filled through show during this call; the result only selects the message and
    // status text. A key folder, when given, selects the overload that takes it.
    const operations::SettingsLoad found =
        keyFolder ? operations::LoadSettings(programFolder, *keyFolder, show)
                  : operations::LoadSettings(programFolder, show);
    switch (found.Found) {
        case operations::SettingsFound::Missing:
            m_ui.Info(kNoSettingsInfo);
            m_ui.SetText(Text::Status0, "Enter your settings and save!");
            break;
        case operations::SettingsFound::PasswordUnreadable:
            // A key that could not be used says why; otherwise the line is another account's.
            m_ui.Info(found.Reason.empty()
                          ? std::string(kUnreadableInfo)
                          : "The saved password could not be read. " + found.Reason + ".");
            m_ui.SetText(Text::Status0, "Settings loaded, password unreadable!");
            break;
        case operations::SettingsFound::Loaded:
            m_ui.SetText(Text::Status0, "Settings loaded...");
            break;
    }
}

void FormView::SaveSettings(const std::filesystem::path& programFolder,
                            const std::optional<std::filesystem::path>& keyFolder) {
    transfer::ConsoleSettings values = FieldSettings();
    // Runs on every way out, including an exception from the save. sodium_memzero is used because
    // a compiler may drop an ordinary overwrite of memory that is not read again. The guard is
    // declared after values, so it runs before the string is destroyed.
    const base::ScopeExit wipe(
        [&] { sodium_memzero(values.Password.data(), values.Password.size()); });
    if (keyFolder)
        operations::SaveSettings(programFolder, *keyFolder, values);
    else
        operations::SaveSettings(programFolder, values);
    // Reached only when the save did not throw, so a failed save leaves the previous status and
    // focus.
    m_ui.SetText(Text::Status0, "Settings saved...");
    m_ui.Focus(Control::LoadxISOButton);
}

}  // namespace pelta::form
