#include "transfer/FtpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/Cp1252.h"
#include "base/Printable.h"
#include "base/ScopeExit.h"
#include "base/SystemError.h"

namespace pelta::transfer {

namespace {

constexpr size_t kSendPiece = 32768;

long Seconds(std::chrono::milliseconds ms) {
    return static_cast<long>((ms.count() + 999) / 1000);
}

bool Contains(std::initializer_list<int> codes, int code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The most of a server's reply an error shows: enough for any real refusal, while a hostile
// reply cannot flood the error box or the terminal.
constexpr size_t kShownReplyBytes = 300;

// A refused reply's text as the user reads it: each line through the escaper, so no control
// byte from the server reaches a terminal, and the whole capped.
std::string ShownReply(const FtpReply& reply) {
    std::string text;
    for (const std::string& line : reply.Lines) {
        if (line.size() > 4) text += base::PrintableCp1252(std::string_view(line).substr(4));
        text += '\n';
    }
    return base::Capped(text, kShownReplyBytes);
}

// A reply's text on one line: its lines joined by blanks, without the last line break.
std::string OneLine(const std::string& raw) {
    std::string text = base::Cp1252ToUtf8(raw);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A store the console ended before its file did (426, 450 or a reply in the middle of it).
FtpError BrokenOff(std::string_view name, const FtpReply& reply) {
    return FtpError(fmt::format(
        "The console broke off the store of \"{}\": {} {}", base::PrintableCp1252(name), reply.Code,
        base::Capped(base::PrintableUtf8(OneLine(reply.Text())), kShownReplyBytes)));
}

// Drops a data connection with a reset: a plain close would leave the kernel trying to hand a
// console that reads no more every byte still queued.
void ResetConnection(int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

base::UniqueFd NewSocket() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) throw FtpError(SocketErrorText(errno));
    return fd;
}

// Commands are single small writes that wait for their reply: never hold them back.
void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A file's bytes go out in large writes: a buffer that holds a whole small file (or several
// pieces of a large one) from the start saves the waits for the kernel's buffer to grow.
void LargeSendBuffer(int fd) {
    constexpr int kWanted = 1 << 20;
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current >= kWanted)
        return;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// sendfile() has no MSG_NOSIGNAL: while a file goes out, SIGPIPE is held back for this thread,
// and one raised by a console that hung up is taken away again, so the failure stays an error
// text instead of ending the program.
class SigPipeHold {
public:
    SigPipeHold() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigPipeHold() {
        sigset_t pending;
        sigemptyset(&pending);
        if (!m_wasPending && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            while (::sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigPipeHold(const SigPipeHold&) = delete;
    SigPipeHold& operator=(const SigPipeHold&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_previous{};
    bool m_wasPending = false;
};

}  // namespace

std::string SystemSentence(int error) {
    std::string text = base::SystemReason(error);
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

std::string SocketErrorText(int error) {
    return fmt::format("Socket Error # {}\n{}", error, SystemSentence(error));
}

FtpClient::FtpClient(FtpOptions options, FtpEvents events)
    : m_options(options), m_events(std::move(events)), m_reader(options.MaxReplyLines) {}

FtpClient::~FtpClient() {
    Disconnect();
}

void FtpClient::Pump() {
    if (m_events.Pump) m_events.Pump();
}

bool FtpClient::WaitAny(std::span<pollfd> fds, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const auto slice = std::min(left, m_options.Slice);
        for (pollfd& p : fds) p.revents = 0;
        const int rc =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(slice.count(), 1)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) throw FtpError(SocketErrorText(errno));
        Pump();
        if (m_stopping) continue;
        if (StopRequested()) StopNow();
        if (m_events.Cancel && m_events.Cancel()) FailClosing("Interrupted.");
    }
}

bool FtpClient::StopRequested() const {
    return m_events.Stop && m_events.Stop();
}

void FtpClient::StopNow() {
    m_stopping = true;
    const base::ScopeExit done([this] { m_stopping = false; });
    if (m_store != nullptr) CutStore(*m_store);
    // Whatever was awaited is no longer: the conversation cannot go on.
    Disconnect();
    throw FtpStopped("Stopped.");
}

void FtpClient::CutStore(StoreUnderWay& store) {
    if (store.Data != nullptr && store.Data->IsOpen()) {
        // Reset rather than close: a close would first hand the server every byte still queued.
        ResetConnection(store.Data->Get());
        store.Data->Reset();
    }
    if (!store.CommandSent || !Connected()) return;
    try {
        // STOR's own answer if it is still due, then the transfer's final one.
        auto deadline = Clock::now() + m_options.StopWait;
        for (;;) {
            const std::optional<FtpReply> reply = ReadReplyUntil(deadline);
            if (!reply || reply->Code >= 200) break;
        }
        // A cut-short file must not look whole on the console.
        SendLine("DELE " + store.Name, Clock::now() + m_options.StopWait);
        deadline = Clock::now() + m_options.StopWait;
        for (;;) {
            const std::optional<FtpReply> reply = ReadReplyUntil(deadline);
            // A late 225 or 226 still closes the transfer; DELE's answer comes after it.
            if (!reply || (reply->Code >= 200 && reply->Code != 225 && reply->Code != 226)) break;
        }
    } catch (const Error&) {
        // The server may refuse DELE or hang up: the stop goes on all the same.
    }
}

void FtpClient::PumpedPause(std::chrono::milliseconds pause) {
    const auto deadline = Clock::now() + pause;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        ::poll(nullptr, 0, static_cast<int>(std::min(left, m_options.Slice).count()));
        Pump();
    }
}

void FtpClient::Disconnect() {
    m_listener.Reset();
    if (!m_control.IsOpen()) return;
    ::shutdown(m_control.Get(), SHUT_WR);
    m_control.Reset();
    m_reader.Clear();
}

void FtpClient::FailClosing(const std::string& message) {
    Disconnect();
    throw FtpError(message);
}

base::UniqueFd FtpClient::ConnectSocket(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0 || found == nullptr) {
            throw FtpError(
                fmt::format("Socket Error # {}\nHost not found: {}", rc, ::gai_strerror(rc)));
        }
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }

    base::UniqueFd fd = NewSocket();
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) throw FtpError(SocketErrorText(errno));
        pollfd p{fd.Get(), POLLOUT, 0};
        if (!WaitAny({&p, 1}, Clock::now() + m_options.ConnectTimeout))
            throw FtpError("Connect timed out.");
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw FtpError(SocketErrorText(error));
    }
    return fd;
}

void FtpClient::Connect(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password) {
    if (Connected()) {
        // A connection left open by a failed run is closed, and this run fails.
        Disconnect();
        throw FtpError("Already connected.");
    }
    base::UniqueFd fd;
    try {
        fd = ConnectSocket(host, port);
    } catch (const FtpError& e) {
        // The system's text says what went wrong, not with whom: the address follows it.
        throw FtpError(fmt::format("{}\n(console at {}, port {})", e.what(),
                                   base::PrintableCp1252(host), port));
    }
    socklen_t length = sizeof m_local;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&m_local), &length);
    length = sizeof m_peer;
    ::getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&m_peer), &length);
    NoDelay(fd.Get());
    m_control = std::move(fd);
    m_reader.Clear();
    const base::OnFailure disconnect([this] { Disconnect(); });
    Login(user, password);
}

void FtpClient::Login(const std::string& user, const std::string& password) {
    Expect({220});
    if (SendCommand("USER " + user, {230, 331}).Code == 331) SendCommand("PASS " + password, {230});
    SendCommand("TYPE I", {200});
    SendCommand("SYST", {200, 215, 500});
}

void FtpClient::SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            FailClosing(SocketErrorText(errno));
        }
        pollfd p{fd, POLLOUT, 0};
        if (!WaitAny({&p, 1}, deadline)) {
            FailClosing(fmt::format("The console took no command for {} seconds.",
                                    Seconds(m_options.ReplyTimeout)));
        }
    }
}

void FtpClient::SendLine(std::string_view command) {
    SendLine(command, Clock::now() + m_options.ReplyTimeout);
}

void FtpClient::SendLine(std::string_view command, Clock::time_point deadline) {
    if (!Connected()) throw FtpError("Not Connected");
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        // A line break inside a name would start a command of its own on the server.
        const size_t blank = command.find(' ');
        const std::string_view verb = command.substr(0, blank);
        const std::string shown =
            verb == "PASS" ? std::string("the password")
                           : "\"" + base::PrintableCp1252(command.substr(blank + 1)) + "\"";
        throw FtpError(fmt::format("Not sent to the console: {} for {} holds a CR, LF or NUL byte.",
                                   shown, verb));
    }
    std::string line(command);
    line += "\r\n";
    SendAll(m_control.Get(), line, deadline);
}

FtpReply FtpClient::ReadReply() {
    std::optional<FtpReply> reply = ReadReplyUntil(Clock::now() + m_options.ReplyTimeout);
    if (!reply) {
        // A late reply would be taken for the next command's: the conversation is over.
        FailClosing(fmt::format("No reply from the console within {} seconds.",
                                Seconds(m_options.ReplyTimeout)));
    }
    return std::move(*reply);
}

std::optional<FtpReply> FtpClient::ReadReplyUntil(Clock::time_point deadline) {
    std::vector<char> buffer(16384);
    for (;;) {
        try {
            if (auto reply = m_reader.Next()) return std::move(*reply);
        } catch (const Error& e) {
            FailClosing(e.what());
        }
        if (!Connected()) throw FtpError("Not Connected");
        pollfd p{m_control.Get(), POLLIN, 0};
        if (!WaitAny({&p, 1}, deadline)) return std::nullopt;
        const ssize_t n = ::recv(m_control.Get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
            m_reader.Feed({buffer.data(), static_cast<size_t>(n)});
        } else if (n == 0) {
            FailClosing("Connection Closed Gracefully.");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            FailClosing(SocketErrorText(errno));
        }
    }
}

FtpReply FtpClient::Expect(std::initializer_list<int> accepted) {
    FtpReply reply = ReadReply();
    if (!Contains(accepted, reply.Code)) throw FtpRefusal(ShownReply(reply));
    return reply;
}

FtpReply FtpClient::SendCommand(std::string_view command, std::initializer_list<int> accepted) {
    SendLine(command);
    return Expect(accepted);
}

void FtpClient::ChangeDir(std::string_view folder) {
    SendCommand("CWD " + std::string(folder), {200, 250});
}

void FtpClient::ChangeDirUp() {
    SendCommand("CDUP", {200, 250});
}

void FtpClient::MakeDir(std::string_view folder) {
    SendCommand("MKD " + std::string(folder), {200, 250, 257});
}

std::string FtpClient::CurrentDir() {
    const FtpReply reply = SendCommand("PWD", {257});
    const std::string& line = reply.Lines.front();
    const size_t open = line.find('"');
    if (open == std::string::npos) return {};
    const size_t close = line.find('"', open + 1);
    return line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

void FtpClient::OpenDataActive() {
    // Listen first: some servers connect back as soon as PORT arrives.
    if (!m_listener.IsOpen()) {
        base::UniqueFd listener = NewSocket();
        sockaddr_in address = m_local;
        address.sin_port = 0;
        if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(listener.Get(), 4) != 0) {
            throw FtpError(SocketErrorText(errno));
        }
        m_listener = std::move(listener);
    } else {
        // A connection left waiting by an earlier store is no connection for this one.
        for (;;) {
            const int stale = ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (stale < 0) break;
            ::close(stale);
        }
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    const uint32_t ip = ntohl(address.sin_addr.s_addr);
    const uint16_t port = ntohs(address.sin_port);
    SendCommand(fmt::format("PORT {},{},{},{},{},{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                            ip & 255, port / 256, port % 256),
                {200});
}

base::UniqueFd FtpClient::AcceptData() {
    const auto deadline = Clock::now() + m_options.DataTimeout;
    for (;;) {
        pollfd fds[2] = {{m_listener.Get(), POLLIN, 0}, {m_control.Get(), POLLIN, 0}};
        if (!WaitAny(fds, deadline)) {
            FailClosing(
                fmt::format("The console did not open the data connection within {} seconds.",
                            Seconds(m_options.DataTimeout)));
        }
        if (fds[1].revents != 0) {
            // The server answered instead of connecting: that answer is its refusal.
            const FtpReply reply = ReadReply();
            throw FtpRefusal(ShownReply(reply));
        }
        if (fds[0].revents == 0) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        base::UniqueFd data(::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!data.IsOpen()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            throw FtpError(SocketErrorText(errno));
        }
        // Only the server we talk to may deliver the file's connection; anyone else is hung up on.
        if (!SameAddress(peer, m_peer)) continue;
        return data;
    }
}

base::UniqueFd FtpClient::OpenDataPassive() {
    const FtpReply reply = SendCommand("PASV", {227});
    const std::string& line = reply.Lines.front();
    size_t at = line.find('(');
    if (at == std::string::npos) at = line.find_first_of("0123456789", 4);
    unsigned n[6] = {};
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at + (line[at] == '(' ? 1 : 0), "%u,%u,%u,%u,%u,%u", &n[0],
                    &n[1], &n[2], &n[3], &n[4], &n[5]) != 6 ||
        n[4] > 255 || n[5] > 255) {
        throw FtpRefusal(ShownReply(reply));
    }
    // The address in the reply is ignored, as curl does: data goes only to the server we talk to.
    sockaddr_in address = m_peer;
    address.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    base::UniqueFd data = NewSocket();
    if (::connect(data.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) throw FtpError(SocketErrorText(errno));
        pollfd p{data.Get(), POLLOUT, 0};
        if (!WaitAny({&p, 1}, Clock::now() + m_options.DataTimeout)) {
            FailClosing(
                fmt::format("The console did not take the data connection within {} seconds.",
                            Seconds(m_options.DataTimeout)));
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(data.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw FtpError(SocketErrorText(error));
    }
    return data;
}

void FtpClient::DataBroke(std::string_view name, int error) {
    // A console that gives up on a store says why on the command connection, most often just
    // before it drops the data connection: that reply, if it comes within a moment, is the reason.
    std::optional<FtpReply> reply;
    try {
        reply = ReadReplyUntil(Clock::now() + m_options.StopWait);
    } catch (const FtpStopped&) {
        throw;
    } catch (const FtpError&) {
        // The command connection went too: the data connection's own error says the most.
    }
    if (reply) throw BrokenOff(name, *reply);
    throw FtpError(SocketErrorText(error));
}

void FtpClient::SendFileBytes(int dataFd, ByteSource& source, std::string_view name) {
    const int64_t size = source.Size();
    const bool toEnd = source.ToEndOfFile();
    if (m_events.WorkBegin) m_events.WorkBegin(size);
    const base::ScopeExit workEnd([this] {
        if (m_events.WorkEnd) m_events.WorkEnd();
    });
    const SigPipeHold holdSigPipe;
    // The kernel moves the file's pages to the socket itself (one copy instead of two); the
    // buffer only serves sources that sendfile() cannot read, and the pieces stay the same size.
    bool kernel = source.Fd() >= 0;
    std::vector<std::byte> piece;
    std::span<const std::byte> rest;
    int64_t sent = 0;
    auto deadline = Clock::now() + m_options.DataTimeout;
    const auto endedEarly = [&] {
        return FtpError(
            fmt::format("Read error: the file ends after {} of its {} bytes.", sent, size));
    };
    for (;;) {
        // Between pieces, so that a stop acts in the middle of a large file too; and the one
        // place where a send may end before its last byte.
        if (StopRequested()) StopNow();
        const size_t want =
            toEnd ? kSendPiece : static_cast<size_t>(std::min<int64_t>(kSendPiece, size - sent));
        if (!toEnd && want == 0 && rest.empty()) return;
        ssize_t n = 0;
        if (kernel) {
            off_t at = static_cast<off_t>(source.Offset() + sent);
            n = ::sendfile(dataFd, source.Fd(), &at, want);
            if (n == 0) {
                if (toEnd) return;
                throw endedEarly();
            }
            if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && sent == 0) {
                kernel = false;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                if (errno == EIO)
                    throw FtpError(fmt::format("Read error: {}", SystemSentence(errno)));
                DataBroke(name, errno);
            }
        } else {
            if (rest.empty()) {
                if (piece.empty()) piece.resize(kSendPiece);
                const size_t got = source.ReadAt(sent, std::span(piece).first(want));
                if (got == 0) {
                    if (toEnd) return;
                    throw endedEarly();
                }
                rest = std::span<const std::byte>(piece.data(), got);
            }
            n = ::send(dataFd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n > 0) rest = rest.subspan(static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                DataBroke(name, errno);
            }
        }
        if (n > 0) {
            sent += n;
            deadline = Clock::now() + m_options.DataTimeout;
            if (m_events.Work) m_events.Work(sent);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The command connection is watched too: a console that gives up on the file may say so
        // there and then take no more bytes, without dropping the data connection.
        pollfd fds[2] = {{dataFd, POLLOUT, 0}, {m_control.Get(), POLLIN, 0}};
        if (!WaitAny(fds, deadline)) {
            FailClosing(fmt::format("The console took none of the file's bytes for {} seconds.",
                                    Seconds(m_options.DataTimeout)));
        }
        if (fds[1].revents == 0) continue;
        const std::optional<FtpReply> reply = ReadReplyUntil(Clock::now() + m_options.StopWait);
        // A preliminary reply decides nothing.
        if (!reply || reply->Code < 200) continue;
        ResetConnection(dataFd);
        throw BrokenOff(name, *reply);
    }
}

void FtpClient::Store(const std::filesystem::path& localPath, std::string_view name) {
    LocalFileBytes file(localPath);
    Store(file, name);
}

void FtpClient::Store(ByteSource& source, std::string_view name) {
    const std::string command = "STOR " + std::string(name);
    if (!Connected()) throw FtpError("Not Connected");
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        SendLine(command);  // refuses

    base::UniqueFd data;
    StoreUnderWay store{&data, std::string(name), false};
    m_store = &store;
    const base::ScopeExit done([this] { m_store = nullptr; });
    if (m_options.Passive) {
        data = OpenDataPassive();
    } else {
        OpenDataActive();
    }
    SendLine(command);
    store.CommandSent = true;
    Expect({125, 150});
    if (!m_options.Passive) data = AcceptData();
    LargeSendBuffer(data.Get());
    SendFileBytes(data.Get(), source, name);
    // The end of the file is the end of the connection. The socket itself stays until the
    // final reply: a stop while the kernel still holds bytes for the server can then reset it
    // and drop them, instead of letting the whole file drain out.
    ::shutdown(data.Get(), SHUT_WR);

    // 426 and 450 say the transfer broke off: the console may hold a cut-short file, so this
    // file failed, whatever reply may follow.
    const FtpReply reply = Expect({225, 226, 250, 426, 450});
    data.Reset();
    if (reply.Code == 426 || reply.Code == 450) throw BrokenOff(name, reply);
}

RemoteSize FtpClient::Size(std::string_view name) {
    const FtpReply reply = SendCommand("SIZE " + std::string(name), {213, 500, 502, 550});
    if (reply.Code == 500 || reply.Code == 502) return {RemoteSize::Unknown, 0, {}};
    if (reply.Code == 550) return {RemoteSize::Missing, 0, {}};
    // Read loosely, "213 -1" would say 1 and "213 5 7" 5: a resumed upload would then skip a
    // file that is not there whole.
    constexpr size_t kMaxDigits = 19;
    const std::string& line = reply.Lines.front();
    const std::string_view digits = line.size() > 4 ? std::string_view(line).substr(4) : "";
    int64_t bytes = 0;
    bool readable = reply.Lines.size() == 1 && line.compare(0, 4, "213 ") == 0 && !digits.empty() &&
                    digits.size() <= kMaxDigits;
    for (size_t i = 0; readable && i < digits.size(); ++i) {
        const int digit = digits[i] - '0';
        readable = digit >= 0 && digit <= 9 && bytes <= (INT64_MAX - digit) / 10;
        if (readable) bytes = bytes * 10 + digit;
    }
    if (!readable) {
        std::string shown;
        for (const std::string& text : reply.Lines) shown += (shown.empty() ? "" : " ") + text;
        return {RemoteSize::Unreadable, 0,
                base::Capped(base::PrintableCp1252(shown), kShownReplyBytes)};
    }
    return {RemoteSize::Known, bytes, {}};
}

}  // namespace pelta::transfer
