#include "transfer/ConsoleTransfer.h"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "base/Printable.h"

namespace pelta::transfer {

namespace {

// A refusal's text with what it was about on a line of its own after it.
std::string NamingItsSubject(std::string text, std::string_view subject) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + std::string(subject);
}

// Whole seconds and milliseconds of the time-of-day part of a day-based span, as the speed
// display has always counted them (whole seconds kept in 16 bits).
double SpeedSeconds(double span) {
    double whole = 0.0;
    const double fraction = std::fabs(std::modf(span, &whole));
    const auto ms = static_cast<int64_t>(std::llround(fraction * 86'400'000.0));
    const int64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60;
    const auto wholeSeconds = static_cast<uint16_t>(minutes * 60 + seconds + hours * 3600);
    return wholeSeconds + static_cast<double>(ms % 1000) / 1000.0;
}

}  // namespace

ConsoleTransfer::ConsoleTransfer(ConsoleObserver& observer, uint16_t port, FtpOptions options)
    : m_observer(observer), m_port(port), m_client(options) {
    FtpEvents& events = m_client.Events();
    events.Pump = [this] { m_observer.Pump(); };
    events.WorkBegin = [this](int64_t size) { WorkBegin(size); };
    events.Work = [this](int64_t sent) { Work(sent); };
    events.WorkEnd = [this] { WorkEnd(); };
    events.Stop = [this] { return m_stopping && m_stopping(); };
}

bool ConsoleTransfer::Connected() const {
    return m_client.Connected();
}

void ConsoleTransfer::Open(const ConsoleSettings& settings, std::function<bool()> stopping) {
    m_stopping = std::move(stopping);
    m_bytesSent = 0;
    m_filesSent = 0;
    m_anyStored = false;
    m_wrappedUp = false;
    m_observer.ConsoleConnecting(settings.Host, m_port);
    try {
        OpenSteps(settings);
    } catch (const FtpStopped&) {
        // Stopped by the stop request, which the extraction acts on at its next test.
    }
}

void ConsoleTransfer::OpenSteps(const ConsoleSettings& settings) {
    m_client.Connect(settings.Host, m_port, settings.Login, settings.Password);
    if (!m_client.Connected()) return;
    m_observer.ConsoleConnected();
    // A server's refusal ("File exists.", "No such file or directory.") does not say of what:
    // the folder follows its text.
    try {
        m_client.ChangeDir(settings.Partition);
    } catch (const FtpRefusal& e) {
        throw FtpRefusal(NamingItsSubject(
            e.what(),
            fmt::format("(partition folder \"{}\")", base::PrintableCp1252(settings.Partition))));
    }
    try {
        m_client.MakeDir(settings.GameFolder);
    } catch (const FtpRefusal& e) {
        throw GameFolderRefused(
            NamingItsSubject(e.what(), fmt::format("(game folder \"{}\" in \"{}\")",
                                                   base::PrintableCp1252(settings.GameFolder),
                                                   base::PrintableCp1252(settings.Partition))));
    }
    m_client.ChangeDir(settings.GameFolder);
    m_observer.ConsoleFolder(m_client.CurrentDir());
}

void ConsoleTransfer::EnterFolder(std::string_view rawName) {
    try {
        m_client.MakeDir(rawName);
        // The pause stays on the wire, but the front end is kept live during it.
        m_client.PumpedPause(m_folderPause);
        m_client.ChangeDir(rawName);
    } catch (const FtpStopped&) {
    }
}

void ConsoleTransfer::SendFile(const std::filesystem::path& localPath, std::string_view rawName) {
    m_storeName = std::string(rawName);
    m_storeSize = 0;
    try {
        m_client.Store(localPath, rawName);
    } catch (const FtpStopped&) {
        // Cut short and deleted on the console: not sent.
        return;
    }
    m_bytesSent += m_storeSize;
    ++m_filesSent;
}

void ConsoleTransfer::WorkBegin(int64_t size) {
    m_storeSize = size;
    m_storeStart = m_observer.Now();
    m_observer.SendStarted(m_storeName, size);
}

void ConsoleTransfer::Work(int64_t workCount) {
    // Once a stop is asked for, the display is left alone: the client cuts the file short
    // before its next piece.
    if (m_stopping && m_stopping()) return;
    const double seconds = SpeedSeconds(m_observer.Now() - m_storeStart);
    if (seconds > 0) m_speed = static_cast<double>(workCount) / 1024.0 / seconds;
    m_observer.SendAdvanced({workCount, m_storeSize, m_speed});
}

void ConsoleTransfer::WorkEnd() {
    m_anyStored = true;
    m_speed = 0.0;
    m_observer.SendFinished(m_storeSize);
}

void ConsoleTransfer::LeaveFolder() {
    if (!m_client.Connected()) return;
    try {
        m_client.ChangeDirUp();
    } catch (const FtpStopped&) {
    }
}

void ConsoleTransfer::WrapUp(int64_t imageSize) {
    if ((!m_anyStored && imageSize != 0) || !m_client.Connected()) return;
    m_client.Disconnect();
    m_wrappedUp = true;
    m_observer.ConsoleUploaded();
}

void ConsoleTransfer::Close() {
    if (m_client.Connected()) m_client.Disconnect();
}

}  // namespace pelta::transfer
