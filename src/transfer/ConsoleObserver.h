#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelta::transfer {

// Where the console and its FTP server are to be found, and the game folder an upload makes.
// Texts are Windows-1252 bytes, as the console takes them.
struct ConsoleSettings {
    std::string Host;
    std::string Login;
    std::string Password;
    std::string Partition;
    std::string GameFolder;
};

// Now, as a day-based date-time (days since 1899-12-30, the fraction the time of day): the
// clock the window's elapsed time and speed are counted on.
inline double DayClockNow() {
    using namespace std::chrono;
    // 25569 days lie between 1899-12-30 and the Unix epoch.
    const auto since = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    return 25569.0 + static_cast<double>(since.count()) / 86'400'000'000.0;
}

// One file on its way to the console.
struct SendFigures {
    int64_t Sent = 0;
    int64_t Size = 0;
    // Kilobytes a second since the file's store began (0 until a time has passed).
    double Speed = 0.0;
};

// One connection's store under way, as an upload over several connections shows it.
struct ConnectionStore {
    std::string RawName;  // empty while the connection has no file under way
    SendFigures Figures;
};

// What the console transfer tells whoever drives it. Every method does nothing by default, so a
// front end implements only what it shows.
class ConsoleObserver {
public:
    virtual ~ConsoleObserver() = default;

    // Let the front end's loop handle what is pending, then return. Never blocks.
    virtual void Pump() {}
    // Now on the day clock; tests override it to control the clock.
    virtual double Now() const { return DayClockNow(); }

    virtual void ConsoleConnecting(std::string_view /*host*/, uint16_t /*port*/) {}
    virtual void ConsoleConnected() {}
    // The console's current folder once the game folder is entered (raw bytes from the server).
    virtual void ConsoleFolder(std::string_view /*rawPath*/) {}
    // A file's store: begun, advanced (as the data connection takes bytes), confirmed.
    virtual void SendStarted(std::string_view /*rawName*/, int64_t /*size*/) {}
    virtual void SendAdvanced(const SendFigures&) {}
    virtual void SendFinished(int64_t /*size*/) {}
    // An upload over several connections: what each one is storing now (one entry a connection,
    // in their order), told after a change. Their ends and skips come as SendFinished and
    // SendSkipped; SendStarted and SendAdvanced are not told then.
    virtual void ConnectionsSending(std::span<const ConnectionStore>) {}
    // A resumed upload found the file whole on the console already: no store for it.
    virtual void SendSkipped(std::string_view /*rawName*/, int64_t /*size*/) {}
    // Something the user should know once, that does not stop the run (UTF-8).
    virtual void ConsoleNote(std::string_view /*text*/) {}
    // The whole image went and the connection is closed.
    virtual void ConsoleUploaded() {}
};

}  // namespace pelta::transfer
