/*
 * Builds the main window and connects it to the image session, the console transfer and the view
 * that runs the operations. User actions enter through the click, drop and close handlers, which
 * hand the work on inside Guard, so an exception ends in a message box. Transfer progress comes
 * back through ConsoleEvents and the IdFTP1 handlers to the view. Towards the controls, the
 * functions at the end translate enum values into widgets. An extraction pumps the event loop
 * while it runs, so handlers can be entered in the middle of one; that is why several of them test
 * ExtractRunning() first.
 */
#include "Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QResizeEvent>
#include <QUrl>

#include <utility>

#include "base/Cp1252.h"
#include "base/Printable.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/SettingsSteps.h"
#include "settings/ProgramFolder.h"
#include "skin/MessageBox.h"
#include "skin/Style.h"

using pelta::form::Bar;
using pelta::form::Control;
using pelta::form::Field;
using pelta::form::Text;
using pelta::operations::Mode;
using pelta::skin::MessageBox;

// main() sets this after the constructor has returned, so it is still null while FormCreate() runs
// and shows its boxes.
TForm1* Form1 = nullptr;

// The skin's pictures and style sheet live in a static library, which the linker would drop
// unless something refers to them.
static void InitSkinResources() {
    // Qt requires this macro to be used outside a namespace, hence a static function at global
    // scope.
    Q_INIT_RESOURCE(pelta);
}

namespace {

constexpr uint16_t kConsolePort = 21;
constexpr const char* kModeHint =
    "Extraction mode:\rLocal - extracts to the temp dir of Pelta\rPelta - extracts file by file "
    "and transfers them on the fly";
constexpr const char* kCloseQuestion = "An extraction is running.\rAbort it and close the window?";

template <class W>
W* Place(W* widget, const char* name, int left, int top, int width, int height) {
    // Returns the widget so that creating, naming and placing it fit in one assignment. The
    // position is relative to the parent the widget was built with.
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QString FromUtf8(std::string_view text) {
    // The size is passed along because a string_view need not end in a zero byte.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::filesystem::path ProgramFolderOfExe() {
    try {
        // When the settings code cannot name a program folder, the directory of the executable
        // stands in. Other exception types pass through to the Guard in FormCreate().
        return pelta::settings::ProgramFolder();
    } catch (const pelta::Error&) {
        return std::filesystem::path(
            QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());
    }
}

}  // namespace

// What the console transfer reports: its store events go through the window's handlers, all
// else straight to the view.
class TForm1::ConsoleEvents final : public pelta::transfer::ConsoleObserver {
public:
    explicit ConsoleEvents(TForm1& form) : m_form(form) {}

    // This goes to the view whether or not IdAntiFreeze1 is on; that switch governs just the
    // client's own pump, set in WireConsole().
    void Pump() override { m_form.m_view.Pump(); }
    double Now() const override { return m_form.Now(); }
    void ConsoleConnecting(std::string_view host, uint16_t port) override {
        m_form.m_view.ConsoleConnecting(host, port);
    }
    void ConsoleConnected() override { m_form.m_view.ConsoleConnected(); }
    void ConsoleFolder(std::string_view path) override { m_form.m_view.ConsoleFolder(path); }
    void SendStarted(std::string_view, int64_t size) override { m_form.IdFTP1WorkBegin(size); }
    void SendAdvanced(const pelta::transfer::SendFigures& figures) override {
        // Stored before the handler is called, because IdFTP1Work() receives a bare count and
        // takes the remaining figures from m_lastSend.
        m_form.m_lastSend = figures;
        m_form.IdFTP1Work(figures.Sent);
    }
    void SendFinished(int64_t) override { m_form.IdFTP1WorkEnd(); }
    void ConsoleUploaded() override { m_form.m_view.ConsoleUploaded(); }

private:
    TForm1& m_form;
};

// The order of the steps matters. The skin's resources are registered before its style is used,
// the controls must exist before WireConsole() reaches into IdFTP1, and FormCreate() comes last
// because it fills those controls and may show a box.
TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    InitSkinResources();
    setObjectName("Form1");
    // An image dropped anywhere on the window loads as if chosen with Load.
    setAcceptDrops(true);
    const QString title = QGuiApplication::applicationDisplayName();
    setWindowTitle(title);
    setFont(pelta::skin::WindowFont());
    QPalette colours = palette();
    // Children inherit this colour unless they set a palette of their own, as RadioGroup does
    // below.
    colours.setColor(QPalette::WindowText, pelta::skin::kBlue);
    setPalette(colours);
    CreateComponents();
    setStyleSheet(pelta::skin::StyleSheet());
    move(kDesignLeft, kDesignTop);
    // The frame starts at x = 1, so two extra pixels leave a one-pixel margin on both sides: 458 +
    // 2 = 460. resizeEvent() takes the same two pixels off again.
    resize(suiForm1->width() + 2, suiForm1->height());
    WireConsole();
    FormCreate();
}

TForm1::~TForm1() {
    // The test keeps the destruction of one window from clearing a pointer that has been set to
    // another.
    if (Form1 == this) Form1 = nullptr;
}

// The visible controls are children of suiForm1, so their coordinates count from the frame's
// corner and not the window's. Qt deletes them along with their parents, which is why the
// destructor does not mention them.
void TForm1::CreateComponents() {
    using namespace pelta::skin;
    suiForm1 = Place(new Frame(this), "suiForm1", 1, 0, 458, 550);
    suiForm1->SetCaption(QString::fromLatin1(kCaption));
    QWidget* f = suiForm1;

    Bevel1 = Place(new Bevel(Bevel::Shape::TopLine, f), "Bevel1", 16, 40, 425, 9);
    LoadxISOButton = Place(new QPushButton("Load xISO", f), "LoadxISOButton", 16, 56, 80, 27);
    SetHint(LoadxISOButton, "Choose the xISO to extract");
    Label1 = new Label("File           : ", {120, 56, 55, 13}, f, 401);
    Label1->setObjectName("Label1");
    Bevel4 = Place(new Bevel(Bevel::Shape::TopLine, f), "Bevel4", 120, 72, 321, 9);
    Label2 = new Label("Header ID: ", {120, 80, 55, 13}, f);
    Label2->setObjectName("Label2");
    Label3 = new Label("Tail ID      : ", {120, 96, 55, 13}, f);
    Label3->setObjectName("Label3");
    for (Label* label : {Label1, Label2, Label3}) label->setFont(LabelFont());
    // Cut before Label3's column, in the window font.
    ContainerLabel = new Label("", {16, 96, 96, 13}, f, 100);
    ContainerLabel->setObjectName("ContainerLabel");
    Bevel2 = Place(new Bevel(Bevel::Shape::Frame, f), "Bevel2", 16, 120, 425, 106);

    const auto label = [f](const char* name, const char* text, QRect design) {
        auto* made = new Label(QString::fromLatin1(text), design, f);
        made->setObjectName(QString::fromLatin1(name));
        return made;
    };
    Label5 = label("Label5", "Number of files     :     ", {24, 128, 103, 13});
    Label6 = label("Label6", "Number of folders :     ", {24, 146, 104, 13});
    Label7 = label("Label7", "Total xISO size     :     ", {24, 164, 104, 13});
    Label4 = label("Label4", "XBE title               :     ", {24, 182, 103, 13});

    RenXBECheckBox = Place(new QCheckBox("Rename XBE :", f), "RenXBECheckBox", 24, 200, 93, 17);
    RenXBECheckBox->setFixedSize(93, 17);
    RenXBECheckBox->setEnabled(false);
    RenXBEEdit = Place(new Edit(f), "RenXBEEdit", 128, 200, 305, 19);
    RenXBEEdit->SetLimit(40);
    RenXBEEdit->setEnabled(false);

    Label9 = label("Label9", "Xbox IP:", {232, 240, 40, 13});
    Label12 = label("Label12", "Xbox 'partition/dir':", {352, 240, 87, 13});

    RadioGroup = Place(new pelta::skin::RadioGroup("Mode:",
                                                   {"Local - Extract to Pelta 'temp' folder",
                                                    "Pelta - Extract and transfer 'on-the-fly'"},
                                                   8, f),
                       "RadioGroup", 16, 250, 209, 106);
    {
        // Takes back the window's blue for the group, which would otherwise inherit it.
        QPalette black = RadioGroup->palette();
        black.setColor(QPalette::WindowText, Qt::black);
        RadioGroup->setPalette(black);
    }
    RadioGroup->Arrange();
    // The group waits for SetEnabled() to turn it on. A click on a mode then enables Extract
    // through RadioGroupClick(), so the usual path is load, choose a mode, extract.
    RadioGroup->setEnabled(false);

    XboxIPEdit = Place(new Edit(f), "XboxIPEdit", 232, 256, 89, 19);
    // Enough for a dotted IPv4 address at its longest: four groups of three digits and three dots
    // make 15 characters.
    XboxIPEdit->SetLimit(15);
    PartEdit = Place(new Edit(f), "PartEdit", 352, 256, 89, 19);
    PartEdit->SetLimit(255);
    Label10 = label("Label10", "Login:", {232, 280, 29, 13});
    Label13 = label("Label13", "Game dir name:", {352, 280, 74, 13});
    LoginEdit = Place(new Edit(f), "LoginEdit", 232, 296, 89, 19);
    XboxDirEdit = Place(new Edit(f), "XboxDirEdit", 352, 296, 89, 19);
    XboxDirEdit->SetLimit(255);
    Label11 = label("Label11", "Password:", {232, 320, 49, 13});
    SaveButton = Place(new QPushButton("Save", f), "SaveButton", 352, 328, 88, 27);
    PassEdit = Place(new Edit(f), "PassEdit", 232, 336, 89, 19);
    // Masks the display alone; text() still gives FieldText() the real password.
    PassEdit->setEchoMode(QLineEdit::Password);

    Label8 = label("Label8", "xISO extraction progress:", {16, 368, 118, 13});
    ProgressBar1 = Place(new ProgressBar(f), "ProgressBar1", 16, 384, 425, 12);
    Bevel5 = Place(new Bevel(Bevel::Shape::TopLine, f), "Bevel5", 16, 408, 425, 9);
    Label14 = label("Label14", "Current file upload progress:", {16, 424, 131, 13});
    ProgressBar2 = Place(new ProgressBar(f), "ProgressBar2", 16, 440, 425, 12);
    Label15 = label("Label15", "Total xISO upload progress:", {16, 456, 131, 13});
    ProgressBar3 = Place(new ProgressBar(f), "ProgressBar3", 16, 472, 425, 12);

    AbortButton = Place(new QPushButton("Abort", f), "AbortButton", 16, 496, 80, 27);
    AbortButton->setEnabled(false);
    Label18 = label("Label18", "Elapsed: ", {104, 496, 44, 13});
    Label16 = label("Label16", "Average speed: ", {104, 512, 78, 13});
    ExtractButton = Place(new QPushButton("Extract", f), "ExtractButton", 360, 496, 80, 27);
    ExtractButton->setEnabled(false);

    // The top edge is the frame's height less the bar's own, 550 - 19 = 531. resizeEvent() works
    // it out again for other heights.
    StatusBar1 = Place(new StatusBar({300, 150}, 458, f), "StatusBar1", 0, 531, 458, 19);
    StatusBar1->SetPanelText(0, "Idle...");
    StatusBar1->SetPanelText(1, "Not connected");

    for (QPushButton* button : {LoadxISOButton, SaveButton, AbortButton, ExtractButton}) {
        button->setFixedSize(button->size());
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
    }

    // Keyboard order; the mode items come last, after the title field.
    const QList<QWidget*> order{LoadxISOButton,     XboxIPEdit,     LoginEdit,  PassEdit,
                                PartEdit,           XboxDirEdit,    SaveButton, AbortButton,
                                ExtractButton,      RenXBECheckBox, RenXBEEdit, RadioGroup->Item(0),
                                RadioGroup->Item(1)};
    // A call puts its second widget right after its first, so the pairs are linked from the front:
    // 13 widgets take 12 calls.
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);

    OpenDialog1 = new OpenDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    // The designed filter first, as the dialog opens; then compressed images too.
    OpenDialog1->SetFilter(
        "Xbox ISO (xISO)|*.iSO|All Xbox images (xISO, CCI, CSO, ZSO)|*.iSO;*.cci;*.cso;*.zso");
    OpenDialog1->SetDefaultExt("*.iSO");

    // The observer has to exist before the transfer, since the next statement dereferences it.
    m_consoleEvents = std::make_unique<ConsoleEvents>(*this);
    IdFTP1 = new Component<pelta::transfer::ConsoleTransfer>(
        "IdFTP1", this,
        std::make_unique<pelta::transfer::ConsoleTransfer>(*m_consoleEvents, kConsolePort));
    IdAntiFreeze1 = new Component<>("IdAntiFreeze1", this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // Ten ticks a second once started. The timer is left stopped here; SetEnabled() with
    // Control::Timer1 starts and stops it.
    Timer1->setInterval(100);

    connect(LoadxISOButton, &QPushButton::clicked, this, &TForm1::LoadxISOButtonClick);
    connect(ExtractButton, &QPushButton::clicked, this, &TForm1::ExtractButtonClick);
    connect(SaveButton, &QPushButton::clicked, this, &TForm1::SaveButtonClick);
    connect(AbortButton, &QPushButton::clicked, this, &TForm1::AbortButtonClick);
    connect(RadioGroup, &pelta::skin::RadioGroup::Clicked, this, &TForm1::RadioGroupClick);
    // Qt emits clicked for a user's click but not for setChecked(), so ticking the box from code
    // leaves the title field's enabled state as it was.
    connect(RenXBECheckBox, &QCheckBox::clicked, this, &TForm1::RenXBECheckBoxClick);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
}

void TForm1::WireConsole() {
    // The client's waits let the event loop run only while the anti-freeze is on.
    pelta::transfer::FtpEvents& events = IdFTP1->Get()->Client().Events();
    // The switch is read again at each wait, so turning IdAntiFreeze1 on takes effect without
    // wiring the client anew. ExtractButtonClick() does so for Pelta mode.
    events.Pump = [this] {
        if (IdAntiFreeze1->Active()) Pump();
    };
}

void TForm1::SetHint(QWidget* widget, const QString& hint) {
    // The hint is kept twice: the property holds the text as given, for HintOf() to return, while
    // the tooltip gets the form converted for display.
    widget->setProperty("hint", hint);
    widget->setToolTip(MessageBox::DisplayText(hint));
}

QString TForm1::HintOf(const QWidget* widget) {
    return widget->property("hint").toString();
}

// ---- The handler guard -------------------------------------------------------------------

void TForm1::Guard(const std::function<void()>& handler) noexcept {
    // Exceptions must not escape from a slot into Qt's event loop, and since this function is
    // noexcept, one that did would end the program. What the handler did before the throw stays
    // done; the rest of it is skipped.
    try {
        handler();
    } catch (const pelta::Error& e) {
        ShowError(QString::fromStdString(pelta::base::PrintableMessage(e.what())));
    } catch (const std::exception& e) {
        ShowError(QString::fromStdString(pelta::base::PrintableMessage(e.what())));
    } catch (...) {
        ShowError(QStringLiteral("Unknown error"));
    }
}

// Called from Guard's catch blocks, so it must not throw in its turn. Making the box can itself
// fail, for example when memory runs out.
void TForm1::ShowError(const QString& text) noexcept {
    try {
        MessageBox::Error(this, text);
    } catch (...) {
        // Nothing is left to tell the user with; the window goes on.
    }
}

// ---- Handlers ------------------------------------------------------------------------------

void TForm1::FormCreate() {
    Guard([this] {
        // Each step feeds the next: the program folder decides the user folders, and those give
        // the temp path and the settings file. An exception skips the remaining steps and shows a
        // box, but construction goes on and the window still opens.
        m_programFolder = ProgramFolderOfExe();
        m_session.ProgramFolder = m_programFolder;
        m_folders = pelta::settings::ChooseUserFolders(
            m_programFolder, pelta::settings::ProgramFolderWritable(m_programFolder),
            pelta::settings::FolderEnvironment::FromProcess());
        m_session.TempPath = m_folders.Temp;
        SetHint(RadioGroup, QString::fromLatin1(kModeHint));
        for (Bar bar : {Bar::ProgressBar1, Bar::ProgressBar2, Bar::ProgressBar3})
            m_view.SetBarPosition(bar, 0);
        // Comes last, so a failure to read the settings leaves the folders, the hint and the bars
        // already set up.
        m_view.LoadSettings(m_folders.Settings);
    });
}

void TForm1::LoadxISOButtonClick() {
    Guard([this] {
        // A running extraction owns the image: refused before the dialog, which is modal and
        // would both stall the run and remember a name chosen for nothing.
        if (m_session.ExtractRunning()) return;
        // Confirmed or cancelled, the dialog's remembered name is what gets loaded.
        OpenDialog1->Execute(this);
        const std::filesystem::path name(QFile::encodeName(OpenDialog1->FileName()).toStdString());
        pelta::operations::LoadImage(m_session, m_view, name);
    });
}

void TForm1::LoadFile(const std::filesystem::path& file) {
    Guard([this, &file] {
        // The running extraction owns the image; LoadImage refuses then too, and so does this.
        if (m_session.ExtractRunning() || file.empty()) return;
        // The dialog remembers a dropped or command-line file too. Pressing Load and cancelling
        // then loads this file again, since LoadxISOButtonClick() takes the remembered name either
        // way.
        OpenDialog1->SetFileName(QFile::decodeName(file.c_str()));
        pelta::operations::LoadImage(m_session, m_view, file);
    });
}

std::filesystem::path TForm1::DroppedFile(const QMimeData* data) {
    // An empty path means the drag is not acceptable: no URLs, two or more of them, or one that is
    // not a local file, such as a web link. The three drag handlers share this rule.
    if (data == nullptr || !data->hasUrls()) return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    return std::filesystem::path(QFile::encodeName(urls.front().toLocalFile()).toStdString());
}

void TForm1::ExtractButtonClick() {
    Guard([this] {
        // Set before Extract(), because without it the FTP client's waits during the run would not
        // serve the event loop and the window would stop responding.
        if (GetMode() == Mode::Pelta) IdAntiFreeze1->SetActive(true);
        m_view.Extract(m_session, m_session.TempFolder(), IdFTP1->Get());
    });
    // Carries out a close that was confirmed during the run. It stands outside Guard so that it
    // also happens when the extraction threw. The call is queued, so this handler has returned
    // before closeEvent() runs, finds no extraction and accepts.
    if (m_closeAfterRun && !m_session.ExtractRunning())
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TForm1::SaveButtonClick() {
    Guard([this] {
        // The folder has to be there before the file is written; an exception here skips the save
        // and shows a box.
        pelta::settings::MakeSettingsFolder(m_folders);
        m_view.SaveSettings(m_folders.Settings);
    });
}

void TForm1::AbortButtonClick() {
    // During an extraction this click arrives through the pumped event loop, with Extract() still
    // on the call stack below it.
    Guard([this] { m_view.Abort(m_session); });
}

void TForm1::RadioGroupClick() {
    Guard([this] { ExtractButton->setEnabled(true); });
}

void TForm1::RenXBECheckBoxClick() {
    // Unticking the box locks the field but keeps its text, so ticking it again brings the same
    // title back.
    Guard([this] { RenXBEEdit->setEnabled(RenXBECheckBox->isChecked()); });
}

void TForm1::IdFTP1WorkBegin(int64_t size) {
    // The name is left empty because this handler is given just a size. Guard stops an exception
    // from the view here, so it does not unwind through the transfer that is sending the file.
    Guard([this, size] { m_view.SendStarted({}, size); });
}

void TForm1::IdFTP1Work(int64_t workCount) {
    Guard([this, workCount] {
        // Works on a copy, so the stored figures stay as the transfer reported them.
        pelta::transfer::SendFigures figures = m_lastSend;
        figures.Sent = workCount;
        m_view.SendAdvanced(figures);
    });
}

void TForm1::IdFTP1WorkEnd() {
    Guard([this] { m_view.SendFinished(m_lastSend.Size); });
}

void TForm1::Timer1Timer() {
    // Ticks are delivered by the event loop, so during an extraction they arrive when something
    // pumps it.
    Guard([this] { m_view.TimerTick(); });
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Refused first and accepted below just when nothing runs. The window therefore stays open if
    // the user cancels or if an exception ends the handler early.
    event->ignore();
    Guard([this, event] {
        if (!m_session.ExtractRunning()) {
            event->accept();
            return;
        }
        // The user has already agreed to close, so a further click on the close button does not
        // ask again.
        if (m_closeAfterRun) return;
        // The run ends at its next test; the window closes once it has returned.
        if (MessageBox::OkCancel(this, QString::fromLatin1(kCloseQuestion))) {
            // The request goes before the flag: if it throws, the flag stays false and the next
            // attempt to close asks again.
            pelta::operations::RequestClose(m_session);
            m_closeAfterRun = true;
        }
    });
}

// A drop is taken only when it names one local file and no extraction runs, so the pointer
// shows at once whether letting go would load.
void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!m_session.ExtractRunning() && !DroppedFile(event->mimeData()).empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
    // Tested afresh as the pointer moves, so a run that starts or ends during the drag changes the
    // answer.
    if (!m_session.ExtractRunning() && !DroppedFile(event->mimeData()).empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TForm1::dropEvent(QDropEvent* event) {
    // The path is copied out now because the event's data is not valid once the handler returns.
    // LoadFile() tests for a running extraction again, since one may start before the queued call
    // is served.
    const std::filesystem::path file = DroppedFile(event->mimeData());
    if (m_session.ExtractRunning() || file.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Loading scans the image and may show boxes: run it after the drop has finished, so the
    // source application is not kept waiting on its drag.
    QMetaObject::invokeMethod(
        this, [this, file] { LoadFile(file); }, Qt::QueuedConnection);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The controls keep their places; the status bar stays along the bottom edge and its panels
    // keep their shares of its width.
    suiForm1->setGeometry(1, 0, std::max(0, width() - 2), height());
    // Uses the frame's new size, so the frame must be resized first. In a window 600 high, the
    // 19-pixel bar lands at 600 - 19 = 581.
    StatusBar1->setGeometry(0, suiForm1->height() - StatusBar1->height(), suiForm1->width(),
                            StatusBar1->height());
}

// ---- The front end -------------------------------------------------------------------------

pelta::skin::Label* TForm1::LabelOf(Text text) const {
    // The switch has no default, so a compiler can warn when a new enumerator is left out. The
    // return after it covers values outside the enum.
    switch (text) {
        case Text::Label1:
            return Label1;
        case Text::Label2:
            return Label2;
        case Text::Label3:
            return Label3;
        case Text::Label4:
            return Label4;
        case Text::Label5:
            return Label5;
        case Text::Label6:
            return Label6;
        case Text::Label7:
            return Label7;
        case Text::Label16:
            return Label16;
        case Text::Label18:
            return Label18;
        case Text::ContainerLabel:
            return ContainerLabel;
        case Text::Status0:
        // Status panels are not labels. SetText() and Repaint() deal with them before coming here,
        // and SetHint() ignores the null, so a hint for a panel is dropped.
        case Text::Status1:
            return nullptr;
    }
    return nullptr;
}

QWidget* TForm1::ControlOf(Control control) const {
    switch (control) {
        case Control::LoadxISOButton:
            return LoadxISOButton;
        case Control::ExtractButton:
            return ExtractButton;
        case Control::AbortButton:
            return AbortButton;
        case Control::RadioGroup:
            return RadioGroup;
        case Control::RenXBECheckBox:
            return RenXBECheckBox;
        case Control::RenXBEEdit:
            return RenXBEEdit;
        case Control::Timer1:
            // A QTimer is not a widget. SetEnabled() handles it before asking here, and Focus()
            // does nothing for it.
            return nullptr;
    }
    return nullptr;
}

pelta::skin::Edit* TForm1::EditOf(Field field) const {
    switch (field) {
        case Field::XboxIPEdit:
            return XboxIPEdit;
        case Field::LoginEdit:
            return LoginEdit;
        case Field::PassEdit:
            return PassEdit;
        case Field::PartEdit:
            return PartEdit;
        case Field::XboxDirEdit:
            return XboxDirEdit;
        case Field::RenXBEEdit:
            return RenXBEEdit;
    }
    // FieldText() answers a null with an empty string, and SetFieldText() ignores it.
    return nullptr;
}

void TForm1::SetText(Text text, std::string_view utf8) {
    if (text == Text::Status0 || text == Text::Status1) {
        StatusBar1->SetPanelText(text == Text::Status0 ? 0 : 1, FromUtf8(utf8));
        return;
    }
    if (pelta::skin::Label* label = LabelOf(text)) label->SetCaption(FromUtf8(utf8));
}

void TForm1::SetHint(Text text, std::string_view utf8) {
    if (pelta::skin::Label* label = LabelOf(text)) SetHint(label, FromUtf8(utf8));
}

void TForm1::Repaint(Text text) {
    if (text == Text::Status0 || text == Text::Status1) {
        // repaint() draws at once where update() would wait for the event loop, so the text shows
        // even in the middle of long work. The whole bar is drawn, whichever panel was named.
        StatusBar1->repaint();
        return;
    }
    if (pelta::skin::Label* label = LabelOf(text)) label->repaint();
}

void TForm1::RepaintAll() {
    repaint();
}

void TForm1::SetBar(Bar bar, int32_t position, int32_t maximum) {
    pelta::skin::ProgressBar* target = bar == Bar::ProgressBar1   ? ProgressBar1
                                       : bar == Bar::ProgressBar2 ? ProgressBar2
                                                                  : ProgressBar3;
    // The maximum goes first so that the position meets the new range. Moving from a maximum of
    // 100 to position 150 of 200 in the other order would hand over 150 while the maximum was
    // still 100.
    target->SetMaximum(maximum);
    target->SetPosition(position);
}

void TForm1::SetEnabled(Control control, bool on) {
    if (control == Control::Timer1) {
        // Starting a timer that is already running restarts its 100 ms interval.
        if (on)
            Timer1->start();
        else
            Timer1->stop();
        return;
    }
    if (QWidget* widget = ControlOf(control)) widget->setEnabled(on);
}

void TForm1::ClearMode() {
    // -1 selects no item, which GetMode() reports as Mode::None.
    RadioGroup->SetItemIndex(-1);
}

void TForm1::Focus(Control control) {
    if (QWidget* widget = ControlOf(control)) widget->setFocus(Qt::OtherFocusReason);
}

void TForm1::Pump() {
    // Handles what is pending and returns. Clicks, drops and close requests can run inside this
    // call while an extraction is on the stack, so a new handler that touches the session needs
    // its own ExtractRunning() test.
    QCoreApplication::processEvents();
}

void TForm1::Info(std::string_view utf8) {
    MessageBox::Information(this, FromUtf8(utf8));
}

bool TForm1::AskOkCancel(std::string_view utf8) {
    return MessageBox::OkCancel(this, FromUtf8(utf8));
}

Mode TForm1::GetMode() const {
    // The indexes follow the order of the items given to RadioGroup in CreateComponents();
    // reordering them there means changing the cases here.
    switch (RadioGroup->ItemIndex()) {
        case 0:
            return Mode::Local;
        case 1:
            return Mode::Pelta;
        default:
            return Mode::None;
    }
}

bool TForm1::TitleChecked() const {
    return RenXBECheckBox->isChecked();
}

// The title stays UTF-8 (the XBE holds UTF-16); the other fields go to the console as
// Windows-1252 bytes.
std::string TForm1::FieldText(Field field) const {
    const QLineEdit* edit = EditOf(field);
    if (!edit) return {};
    const std::string text = edit->text().toStdString();
    // An é typed into the login field is the two bytes C3 A9 in UTF-8 and leaves here as the
    // single byte E9; in the title field it stays C3 A9.
    return field == Field::RenXBEEdit ? text : pelta::base::Utf8ToCp1252(text);
}

void TForm1::SetFieldText(Field field, std::string_view bytes) {
    pelta::skin::Edit* edit = EditOf(field);
    if (!edit) return;
    // The reverse of FieldText(): a byte E9 becomes C3 A9 again, because fromStdString() expects
    // UTF-8. The title is already in that form and passes unchanged.
    const std::string text =
        field == Field::RenXBEEdit ? std::string(bytes) : pelta::base::Cp1252ToUtf8(bytes);
    edit->PlaceText(QString::fromStdString(text));
}
