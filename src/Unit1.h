#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "form/FormView.h"
#include "form/Surface.h"
#include "operations/Session.h"
#include "settings/ProgramFolder.h"
#include "skin/Bevel.h"
#include "skin/Component.h"
#include "skin/Edit.h"
#include "skin/Frame.h"
#include "skin/Label.h"
#include "skin/OpenDialog.h"
#include "skin/ProgressBar.h"
#include "skin/RadioGroup.h"
#include "skin/StatusBar.h"
#include "transfer/ConsoleTransfer.h"

// The program's one window: its controls, its handlers, and the front end the core talks to.
class TForm1 final : public QWidget, public pelta::form::Surface {
    Q_OBJECT

public:
    static constexpr const char* kCaption = ".::  xISO Pelta v0.4b  ::.";
    static constexpr int kDesignLeft = 280;
    static constexpr int kDesignTop = 82;

    // Builds every component, then runs FormCreate (before anything is shown).
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The frame and everything on it.
    pelta::skin::Frame* suiForm1;
    pelta::skin::Bevel* Bevel1;
    QPushButton* LoadxISOButton;
    pelta::skin::Label* Label1;
    pelta::skin::Bevel* Bevel4;
    pelta::skin::Label* Label2;
    pelta::skin::Label* Label3;
    // Ours: what a compressed image is stored as (format and ratio), below Load and beside the
    // size on Label1, which keeps its own text.
    pelta::skin::Label* ContainerLabel;
    pelta::skin::Bevel* Bevel2;
    pelta::skin::Label* Label5;
    pelta::skin::Label* Label6;
    pelta::skin::Label* Label7;
    pelta::skin::Label* Label4;
    QCheckBox* RenXBECheckBox;
    pelta::skin::Edit* RenXBEEdit;
    pelta::skin::Label* Label9;
    pelta::skin::Label* Label12;
    pelta::skin::RadioGroup* RadioGroup;
    pelta::skin::Edit* XboxIPEdit;
    pelta::skin::Edit* PartEdit;
    pelta::skin::Label* Label10;
    pelta::skin::Label* Label13;
    pelta::skin::Edit* LoginEdit;
    pelta::skin::Edit* XboxDirEdit;
    pelta::skin::Label* Label11;
    QPushButton* SaveButton;
    pelta::skin::Edit* PassEdit;
    pelta::skin::Label* Label8;
    pelta::skin::ProgressBar* ProgressBar1;
    pelta::skin::Bevel* Bevel5;
    pelta::skin::Label* Label14;
    pelta::skin::ProgressBar* ProgressBar2;
    pelta::skin::Label* Label15;
    pelta::skin::ProgressBar* ProgressBar3;
    QPushButton* AbortButton;
    pelta::skin::Label* Label18;
    pelta::skin::Label* Label16;
    QPushButton* ExtractButton;
    pelta::skin::StatusBar* StatusBar1;

    // Components without a place on the window.
    pelta::skin::OpenDialog* OpenDialog1;
    pelta::skin::Component<pelta::transfer::ConsoleTransfer>* IdFTP1;
    // Lets the event loop run while the FTP client waits on the network.
    pelta::skin::Component<>* IdAntiFreeze1;
    QTimer* Timer1;

    pelta::operations::Session& Session() { return m_session; }
    pelta::form::FormView& View() { return m_view; }
    const std::filesystem::path& ProgramFolder() const { return m_programFolder; }
    // Where settings.txt and temp/ live for this run.
    const pelta::settings::UserFolders& Folders() const { return m_folders; }

    // Loads an image named outside the dialog (the command line, a drop) with the same steps
    // as Load after its dialog; the dialog remembers the name as if it had been chosen there.
    void LoadFile(const std::filesystem::path& file);
    // The one local file a drag carries, or an empty path when it carries anything else.
    static std::filesystem::path DroppedFile(const QMimeData* data);

    // The controls as the window's view of the core drives them.
    void SetText(pelta::form::Text text, std::string_view utf8) override;
    void SetHint(pelta::form::Text text, std::string_view utf8) override;
    void Repaint(pelta::form::Text text) override;
    void RepaintAll() override;
    void SetBar(pelta::form::Bar bar, int32_t position, int32_t maximum) override;
    void SetEnabled(pelta::form::Control control, bool on) override;
    void ClearMode() override;
    void Focus(pelta::form::Control control) override;
    void Pump() override;
    void Info(std::string_view utf8) override;
    bool AskOkCancel(std::string_view utf8) override;
    pelta::operations::Mode GetMode() const override;
    bool TitleChecked() const override;
    std::string FieldText(pelta::form::Field field) const override;
    void SetFieldText(pelta::form::Field field, std::string_view bytes) override;

    // The raw hint of a control ("\r" breaks its lines), as set on it.
    static QString HintOf(const QWidget* widget);

public slots:
    void FormCreate();
    void LoadxISOButtonClick();
    void ExtractButtonClick();
    void SaveButtonClick();
    void AbortButtonClick();
    void RadioGroupClick();
    void RenXBECheckBoxClick();
    void IdFTP1WorkBegin(int64_t size);
    void IdFTP1Work(int64_t workCount);
    void IdFTP1WorkEnd();
    void Timer1Timer();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    class ConsoleEvents;

    // Runs one handler: any error it raises is shown in the error box and goes no further.
    void Guard(const std::function<void()>& handler) noexcept;
    void ShowError(const QString& text) noexcept;

    void CreateComponents();
    void SetHint(QWidget* widget, const QString& hint);
    void WireConsole();
    pelta::skin::Label* LabelOf(pelta::form::Text text) const;
    QWidget* ControlOf(pelta::form::Control control) const;
    pelta::skin::Edit* EditOf(pelta::form::Field field) const;

    pelta::operations::Session m_session;
    pelta::form::FormView m_view{*this};
    // The console transfer's reports: its store events reach the view through our handlers.
    std::unique_ptr<ConsoleEvents> m_consoleEvents;
    pelta::transfer::SendFigures m_lastSend;
    std::filesystem::path m_programFolder;
    pelta::settings::UserFolders m_folders;
    // The user closed the window during an extraction and chose to end it.
    bool m_closeAfterRun = false;
};

// The one window of the program.
extern TForm1* Form1;
