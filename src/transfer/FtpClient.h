#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/UniqueFd.h"
#include "transfer/ByteSource.h"
#include "transfer/FtpReplyReader.h"

namespace pelta::transfer {

// A failure of the FTP conversation; its message is what the user reads.
class FtpError : public Error {
public:
    using Error::Error;
};

// The server answered, but with a code the step does not accept; the message is its text.
class FtpRefusal : public FtpError {
public:
    using FtpError::FtpError;
};

// The client gave up at the Stop event's request; the connection is closed.
class FtpStopped : public FtpError {
public:
    using FtpError::FtpError;
};

struct FtpOptions {
    std::chrono::milliseconds ConnectTimeout{250};
    // Bounds on every wait for a reply and for the server's data connection (or a stalled send).
    std::chrono::milliseconds ReplyTimeout{60'000};
    std::chrono::milliseconds DataTimeout{60'000};
    // No single wait runs longer than this without the pump being called.
    std::chrono::milliseconds Slice{50};
    // After a stop in the middle of a store: how long the transfer's final reply, and then the
    // reply to DELE, are each awaited. Short, so that a stop acts within a second even on a
    // server that has gone silent. Also how long a reply is awaited when the data connection
    // breaks in the middle of a file.
    std::chrono::milliseconds StopWait{400};
    // PASV instead of PORT: for consoles behind a firewall (command line only).
    bool Passive = false;
    size_t MaxReplyLines = FtpReplyReader::kDefaultMaxLines;
};

// What the client calls while it works: the pump between wait slices and the work events of
// a file store (byte counts of the file being sent).
struct FtpEvents {
    std::function<void()> Pump;
    // When set and true between two slices, the wait ends: the connection is closed and
    // "Interrupted." thrown (Ctrl-C on the command line).
    std::function<bool()> Cancel;
    // When set and true between two slices of a wait or two pieces of a file, the client gives
    // up at once: a store under way is cut short (its data connection reset, the file deleted
    // on the server with DELE, both replies awaited only briefly), the connection is closed
    // and FtpStopped thrown. Checked before Cancel.
    std::function<bool()> Stop;
    std::function<void(int64_t size)> WorkBegin;
    std::function<void(int64_t sent)> Work;
    std::function<void()> WorkEnd;
};

// What SIZE said about a file on the console.
struct RemoteSize {
    enum Answer {
        Known,       // 213 with the byte count
        Missing,     // 550: no such file
        Unknown,     // 500 or 502: the server does not know SIZE
        Unreadable,  // 213 with anything but a plain count: no size at all
    };
    Answer Status = Unknown;
    int64_t Bytes = 0;
    // Unreadable: the reply as the user may read it (escaped, capped).
    std::string Reply;
};

// An FTP client on non-blocking POSIX sockets, IPv4, binary type, active mode by default.
// Every command is sent as given, byte for byte; nothing blocks longer than one slice without
// the pump being called. Failures throw FtpError.
class FtpClient {
public:
    explicit FtpClient(FtpOptions options = {}, FtpEvents events = {});
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    FtpOptions& Options() { return m_options; }
    FtpEvents& Events() { return m_events; }

    // Connects, reads the greeting and logs in: USER (PASS unless 230), TYPE I, SYST. Any
    // failure on the way closes the connection; an open connection is closed and refused.
    // A connection that cannot be made names the host and port after the system's text.
    void Connect(const std::string& host, uint16_t port, const std::string& user,
                 const std::string& password);
    bool Connected() const { return m_control.IsOpen(); }
    // Closes the command connection without QUIT, shutting down its sending side first.
    void Disconnect();

    // Sends one command line and returns its reply when the code is accepted.
    FtpReply SendCommand(std::string_view command, std::initializer_list<int> accepted);
    void ChangeDir(std::string_view folder);
    void ChangeDirUp();
    // 257 (folder created) is accepted along with 200 and 250.
    void MakeDir(std::string_view folder);
    // The text between the first two double quotes of the PWD reply's first line.
    std::string CurrentDir();
    // Stores the source's bytes under name in the current folder, firing the work events.
    // A final reply of 426 or 450 is that file's failure.
    void Store(ByteSource& source, std::string_view name);
    // The same for a local file, opened before any command is sent.
    void Store(const std::filesystem::path& localPath, std::string_view name);
    // SIZE (RFC 3659): the byte count of a file in the current folder. A 213 reply counts only
    // as "213 " and at most 19 decimal digits that fit 64 bits; anything else is Unreadable.
    RemoteSize Size(std::string_view name);

    // Waits for the given time, calling the pump at least every slice.
    void PumpedPause(std::chrono::milliseconds pause);

private:
    using Clock = std::chrono::steady_clock;

    // The TCP connection to host (an IPv4 address or a name) and port, within the connect time-out.
    base::UniqueFd ConnectSocket(const std::string& host, uint16_t port);

    // What a stop must undo of a store under way.
    struct StoreUnderWay {
        base::UniqueFd* Data = nullptr;
        std::string Name;
        bool CommandSent = false;
    };

    void Login(const std::string& user, const std::string& password);
    void SendLine(std::string_view command);
    void SendLine(std::string_view command, Clock::time_point deadline);
    FtpReply ReadReply();
    // The next reply, or nothing once the deadline has passed.
    std::optional<FtpReply> ReadReplyUntil(Clock::time_point deadline);
    bool StopRequested() const;
    [[noreturn]] void StopNow();
    void CutStore(StoreUnderWay& store);
    FtpReply Expect(std::initializer_list<int> accepted);
    [[noreturn]] void FailClosing(const std::string& message);
    // Polls fds until one is ready or the deadline passes (then returns false), pumping
    // between slices.
    bool WaitAny(std::span<pollfd> fds, Clock::time_point deadline);
    void SendAll(int fd, std::string_view bytes, Clock::time_point deadline);
    // Active mode: PORT with the connection's listening socket (made at the first store).
    void OpenDataActive();
    base::UniqueFd AcceptData();
    base::UniqueFd OpenDataPassive();
    // Sends the source's bytes for the store of name; a reply on the command connection while
    // they go out ends the store as broken off.
    void SendFileBytes(int dataFd, ByteSource& source, std::string_view name);
    // The data connection failed with error in the middle of the store of name: throws the
    // console's reply if one comes within StopWait, else the socket error.
    [[noreturn]] void DataBroke(std::string_view name, int error);
    void Pump();

    FtpOptions m_options;
    FtpEvents m_events;
    base::UniqueFd m_control;
    // Active mode listens on one socket for the whole connection: PORT names the same address
    // for every file, and no socket is made and torn down per file.
    base::UniqueFd m_listener;
    sockaddr_in m_peer{};
    sockaddr_in m_local{};
    FtpReplyReader m_reader;
    StoreUnderWay* m_store = nullptr;
    // While a stop is being carried out, waits neither stop nor cancel again.
    bool m_stopping = false;
};

// The system's text for an errno value as the client's texts carry it: a sentence, ended by a
// full stop ("Connection refused.").
std::string SystemSentence(int error);

// "Socket Error # n", a line break and the system's text for errno value n.
std::string SocketErrorText(int error);

}  // namespace pelta::transfer
