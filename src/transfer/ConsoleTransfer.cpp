#include "transfer/ConsoleTransfer.h"

#include "image/Cp1252.h"
#include "operations/ConsoleLimits.h"
#include "transfer/UploadProgress.h"

namespace pelta::transfer {

using operations::Field;
using operations::Text;

ConsoleTransfer::ConsoleTransfer(operations::Session& session, operations::Frontend& ui,
                                 uint16_t port, FtpOptions options)
    : m_session(session), m_ui(ui), m_port(port), m_client(options) {
    FtpEvents& events = m_client.Events();
    events.Pump = [this] { m_ui.Pump(); };
    events.WorkBegin = [this](int64_t size) {
        m_storeSize = size;
        WorkBegin(m_session, m_ui);
    };
    events.Work = [this](int64_t sent) { Work(m_session, m_ui, sent); };
    events.WorkEnd = [this] { WorkEnd(m_session, m_ui); };
}

bool ConsoleTransfer::Connected() const {
    return m_client.Connected();
}

std::string ConsoleTransfer::GameFolderPath() const {
    const Target target = ReadTarget();
    return operations::ConsoleGameFolder(target.Partition, target.Folder);
}

void ConsoleTransfer::Open() {
    m_bytesSent = 0;
    m_filesSent = 0;
    m_wrappedUp = false;
    // Read at every run, so values typed but not saved count.
    const std::string host = m_ui.FieldText(Field::XboxIPEdit);
    const std::string user = m_ui.FieldText(Field::LoginEdit);
    const std::string password = m_ui.FieldText(Field::PassEdit);
    m_ui.SetText(Text::Status0, "Connecting to Xbox...");
    m_client.Connect(host, m_port, user, password);
    if (!m_client.Connected()) return;
    m_ui.SetText(Text::Status1, "Connected!");
    m_ui.SetText(Text::Status0, "Idle...");
    const Target target = ReadTarget();
    m_client.ChangeDir(target.Partition);
    m_client.MakeDir(target.Folder);
    m_client.ChangeDir(target.Folder);
    m_ui.SetText(Text::Status1, "PWD: " + image::Cp1252ToUtf8(m_client.CurrentDir()));
}

ConsoleTransfer::Target ConsoleTransfer::ReadTarget() const {
    return {m_ui.FieldText(Field::PartEdit), m_ui.FieldText(Field::XboxDirEdit)};
}

void ConsoleTransfer::EnterFolder(std::string_view rawName) {
    m_client.MakeDir(rawName);
    // The pause stays on the wire, but the window is kept live during it.
    m_client.PumpedPause(m_folderPause);
    m_client.ChangeDir(rawName);
}

void ConsoleTransfer::SendFile(const std::filesystem::path& localPath, std::string_view rawName) {
    m_storeSize = 0;
    m_client.Store(localPath, rawName);
    m_bytesSent += m_storeSize;
    ++m_filesSent;
}

void ConsoleTransfer::LeaveFolder() {
    if (m_client.Connected()) m_client.ChangeDirUp();
}

void ConsoleTransfer::WrapUp() {
    if (m_session.UploadedBytes != m_session.TotalSize || !m_client.Connected()) return;
    m_ui.SetEnabled(operations::Control::Timer1, false);
    m_client.Disconnect();
    m_ui.SetText(Text::Status1, "Disconnected...");
    m_ui.SetText(Text::Status0, "xISO image uploaded.");
    m_ui.SetText(Text::Label16, "Average speed: ");
    m_wrappedUp = true;
    m_ui.Info("xISO image PeltaRED!");
}

void ConsoleTransfer::Close() {
    if (m_client.Connected()) m_client.Disconnect();
}

}  // namespace pelta::transfer
