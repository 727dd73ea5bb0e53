/*
 * Plays an FTP server on loopback whose replies and faults come from a script, and records the
 * commands and files it receives. The constructor starts a listening thread, which gives each
 * connection it admits a thread of its own. There Serve reads commands line by line and answers
 * them through Reply, while an unscripted STOR goes to HandleStore for the data connection. One
 * mutex guards what the sessions and the test share: recorded lines, files and the queues of first
 * replies. Destruction sets a stop flag that the main loops poll, then waits for the threads.
 */
#include "ScriptedFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace pelta::testing {

namespace {

// Adds CR LF unless the text already ends in it, so scripts may leave it out. MSG_NOSIGNAL makes a
// write to a departed client return false instead of raising a signal that would end the test
// program.
bool SendText(int fd, std::string text) {
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Waits up to ms for fd to become readable; false on time-out.
bool Readable(int fd, int ms) {
    // A hang-up or error counts as readable too; the recv that follows then reports it as 0 or -1.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Returns a descriptor that the caller has to close, or -1. A non-empty from becomes the local
// address, so the client sees the connection coming from there.
int ConnectTo(const std::string& host, uint16_t port, const std::string& from,
              int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, so that the window offered to the client stays small.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!from.empty()) {
        // The port stays 0, so the system picks a free one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ends when the client closes, on an error, or after five seconds without data, and returns what
// has arrived by then in each case.
std::string ReadAll(int fd) {
    std::string data;
    char buffer[65536];
    while (Readable(fd, 5000)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace

// When this returns, the port is known and the socket is listening, so a client may connect before
// Run reaches accept. m_files is copied from m_script, so m_script has to be declared first in the
// class.
ScriptedFtpServer::ScriptedFtpServer(Script script)
    : m_script(std::move(script)), m_files(m_script.Existing) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a ListenPort of 0 the system picks a free port, and getsockname below reads it back.
    address.sin_port = htons(m_script.ListenPort);
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0) {
        throw std::runtime_error(std::string("scripted server: cannot listen: ") +
                                 std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because Run uses the listener from its first step.
    m_thread = std::thread([this] { Run(); });
}

// Run joins the session threads before it returns, so after this join no thread uses the listener
// and it can be closed. A session inside a five-second wait for data has to finish that wait
// first.
ScriptedFtpServer::~ScriptedFtpServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

std::vector<std::string> ScriptedFtpServer::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// The number is the connection's place in the order of accepting, counting those turned away. A
// session that sent no command has no entry and gives an empty list.
std::vector<std::string> ScriptedFtpServer::SessionLines(int session) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_sessionLines.find(session);
    return found == m_sessionLines.end() ? std::vector<std::string>{} : found->second;
}

std::map<std::string, std::string> ScriptedFtpServer::Files() const {
    std::lock_guard lock(m_mutex);
    return m_files;
}

void ScriptedFtpServer::Run() {
    while (!m_stop) {
        if (!Readable(m_listener, 20)) continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) continue;
        // A reply right after another (150, then 226) would otherwise wait for the client's
        // delayed acknowledgement, some 40 ms a file.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int number = ++m_connections;
        // A MaxSessions of 0 means no limit. With 2, a third connection is turned away while two
        // are being served; that happens on this thread, so nothing else is accepted meanwhile.
        if (m_script.MaxSessions > 0 && m_active >= m_script.MaxSessions) {
            TurnAway(fd);
            ::close(fd);
            continue;
        }
        // Raised here and not in the new thread, so the next connection is checked against a count
        // that includes this one.
        ++m_active;
        // fd and number are copied, because the loop moves on while the session runs. This thread
        // closes fd at the end, so Serve and HandleStore must not.
        m_sessions.emplace_back([this, fd, number] {
            Session session;
            session.Number = number;
            // A mode set for this session's number beats the general one, so a single connection
            // can be made to misbehave.
            const auto mode = m_script.SessionStoreMode.find(number);
            session.Mode =
                mode == m_script.SessionStoreMode.end() ? m_script.StoreMode : mode->second;
            Serve(fd, session);
            ::close(fd);
            // Still open if PORT made an early connection and no STOR took it over.
            if (session.EarlyData >= 0) ::close(session.EarlyData);
            --m_active;
        });
    }
    for (std::thread& session : m_sessions) session.join();
}

// Refuses in one of three ways: closing without a word, greeting with 421, or greeting normally
// and refusing the log-in. The caller closes fd. Commands read here are not recorded.
void ScriptedFtpServer::TurnAway(int fd) {
    if (m_script.WhenBusy == Script::Busy::CloseAtOnce) return;
    if (m_script.WhenBusy == Script::Busy::Greeting421) {
        SendText(fd, "421 Too many connections");
        return;
    }
    if (!SendText(fd, m_script.Greeting)) return;
    // The log-in, refused.
    std::string pending;
    char buffer[1024];
    while (!m_stop && Readable(fd, 5000)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        if (pending.find('\n') == std::string::npos) continue;
        const bool user = pending.compare(0, 4, "USER") == 0;
        pending.clear();
        if (!SendText(fd, user ? "331 Password please" : "530 Too many sessions")) return;
        if (!user) return;
    }
}

// Returns false when the session is to end. A queued first reply goes before a fixed one from
// Replies, and that before normal. With "257 made" and "550 No room." queued for MKD, the first
// two MKD commands get those and the third gets its usual answer. "<silent>" sends nothing but
// returns true, so the connection stays open.
bool ScriptedFtpServer::Reply(int fd, const std::string& verb, const std::string& normal) {
    std::optional<std::string> firstText;
    {
        // All sessions draw on the same queues, so each entry is used once. The text is copied out
        // and sent after unlocking, so a slow send does not hold up the others.
        std::lock_guard lock(m_mutex);
        auto first = m_script.FirstReplies.find(verb);
        if (first != m_script.FirstReplies.end() && !first->second.empty()) {
            firstText = first->second.front();
            first->second.pop_front();
        }
    }
    if (firstText) {
        const std::string& text = *firstText;
        if (text == "<close>") return false;
        return text == "<silent>" || Send(fd, text);
    }
    // Replies is only read while the threads run, so it needs no lock.
    auto it = m_script.Replies.find(verb);
    const std::string& text = it == m_script.Replies.end() ? normal : it->second;
    if (text == "<silent>") return true;
    if (text == "<close>") return false;
    return Send(fd, text);
}

bool ScriptedFtpServer::Send(int fd, const std::string& text) {
    if (m_script.ReplyDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_script.ReplyDelayMs));
    // With a byte delay each byte is sent by itself, so the client has to piece the reply
    // together: "200 OK" with CR LF is eight bytes, about 80 ms at 10 ms each.
    if (m_script.ByteDelayMs <= 0) return SendText(fd, text);
    std::string all = text;
    if (all.size() < 2 || all.compare(all.size() - 2, 2, "\r\n") != 0) all += "\r\n";
    for (const char c : all) {
        if (m_stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_script.ByteDelayMs));
    }
    return true;
}

void ScriptedFtpServer::Serve(int fd, Session& session) {
    std::string& folder = session.Cwd;
    if (m_script.Greeting == "<close>") return;
    if (m_script.Greeting != "<silent>" && !Send(fd, m_script.Greeting)) return;
    std::string pending;
    char buffer[4096];
    while (!m_stop) {
        // The socket is read only when no whole line is waiting, so several commands arriving in
        // one recv are each handled in turn.
        const size_t lf = pending.find('\n');
        if (lf == std::string::npos) {
            if (!Readable(fd, 20)) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            // Recorded before the answer goes out, so a test that has seen the reply also finds
            // the command.
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
            m_sessionLines[session.Number].push_back(line);
        }
        // Split at the first blank only, so "CWD My Game" keeps "My Game" whole. Without a blank
        // the entire line is the verb.
        const size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string argument =
            blank == std::string::npos ? std::string() : line.substr(blank + 1);
        bool open = true;
        if (verb == "USER")
            open = Reply(fd, verb, "331 Password please");
        else if (verb == "PASS")
            open = Reply(fd, verb, "230 Logged in");
        else if (verb == "TYPE")
            open = Reply(fd, verb, "200 Type set to I");
        else if (verb == "SYST")
            open = Reply(fd, verb, "215 UNIX Type: L8");
        else if (verb == "CWD") {
            {
                std::lock_guard lock(m_mutex);
                // From "/My Game", "sub" leads to "/My Game/sub"; from "/" no second slash is
                // added. The folder need not exist, as MKD keeps no record.
                if (!argument.empty() && argument.front() == '/')
                    folder = argument;
                else
                    folder += (folder.back() == '/' ? "" : "/") + argument;
            }
            open = Reply(fd, verb, "250 Folder changed");
        } else if (verb == "CDUP") {
            {
                std::lock_guard lock(m_mutex);
                const size_t slash = folder.find_last_of('/');
                // "/My Game/sub" becomes "/My Game". For "/My Game" the slash is at 0, and cutting
                // there would leave an empty string, on which the back() calls elsewhere are
                // undefined.
                folder = slash == 0 ? "/" : folder.substr(0, slash);
            }
            open = Reply(fd, verb, "250 Folder changed");
        } else if (verb == "DELE") {
            bool deleted = false;
            // With DELE in Replies the file stays and the scripted text is the whole answer.
            if (m_script.Replies.count("DELE") == 0) {
                std::lock_guard lock(m_mutex);
                deleted = m_files.erase(folder + (folder.back() == '/' ? "" : "/") + argument) > 0;
            }
            open = Reply(fd, verb, deleted ? "250 Deleted" : "550 No such file");
        } else if (verb == "MKD")
            open = Reply(fd, verb, "257 \"" + argument + "\" created");
        else if (verb == "PWD") {
            std::string cwd;
            {
                std::lock_guard lock(m_mutex);
                cwd = folder;
            }
            open = Reply(fd, verb,
                         m_script.PwdReply.empty() ? "257 \"" + cwd + "\" is current directory"
                                                   : m_script.PwdReply);
        } else if (verb == "SIZE") {
            std::string answer = "550 No such file";
            {
                std::lock_guard lock(m_mutex);
                auto file = m_files.find(folder + (folder.back() == '/' ? "" : "/") + argument);
                if (file != m_files.end()) {
                    // SizeSkew makes the answer differ from what is stored: 3000 bytes with a skew
                    // of -1 give "213 2999".
                    answer = "213 " + std::to_string(static_cast<int64_t>(file->second.size()) +
                                                     m_script.SizeSkew);
                }
            }
            open = Reply(fd, verb, answer);
        } else if (verb == "PORT") {
            unsigned n[6] = {};
            std::sscanf(argument.c_str(), "%u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4],
                        &n[5]);
            session.PortHost = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." +
                               std::to_string(n[2]) + "." + std::to_string(n[3]);
            session.PortPort = static_cast<uint16_t>(n[4] * 256 + n[5]);
            // Some servers connect back at once, before they answer PORT.
            if (session.Mode == Store::ConnectAtPort)
                session.EarlyData =
                    ConnectTo(session.PortHost, session.PortPort, m_script.ConnectFrom);
            open = Reply(fd, verb, "200 PORT command successful");
        } else if (verb == "STOR") {
            // A scripted answer replaces the whole transfer: no data connection and no file. The
            // queue is checked before Reply, which removes the entry; once it is empty, stores run
            // normally again.
            bool scripted = m_script.Replies.count("STOR") > 0;
            {
                std::lock_guard lock(m_mutex);
                const auto first = m_script.FirstReplies.find("STOR");
                scripted =
                    scripted || (first != m_script.FirstReplies.end() && !first->second.empty());
            }
            if (scripted)
                open = Reply(fd, verb, "");
            else
                HandleStore(fd, session, argument);
        } else
            open = Reply(fd, verb, "500 Unknown command");
        // HandleStore leaves open as it is. If it shut the connection down, the next recv above
        // returns 0 and ends the session.
        if (!open) return;
    }
}

// Receives one file over a connection made to the address from PORT, with the fault that the
// session's mode asks for. Its replies go through SendText, so the scripted delays do not apply to
// them.
void ScriptedFtpServer::HandleStore(int fd, Session& session, const std::string& name) {
    const Store mode = session.Mode;
    const std::string& folder = session.Cwd;
    if (!SendText(fd, "150 Opening data connection")) return;
    // The client has its 150 but gets neither a connection nor a final reply, so only its own
    // time-out ends the wait.
    if (mode == Store::NeverConnect) return;
    // Takes over the connection made at PORT, if there is one, and leaves -1 behind so that the
    // end of the session does not close it again.
    int data = std::exchange(session.EarlyData, -1);
    if (mode == Store::StrangerFirst) {
        const int stranger =
            ConnectTo(session.PortHost, session.PortPort, m_script.StrangerAddress);
        if (stranger >= 0) {
            char byte;
            // A refused stranger sees its connection closed without any data.
            if (Readable(stranger, 5000) && ::recv(stranger, &byte, 1, 0) == 0)
                m_strangerRefused = true;
            ::close(stranger);
        }
    }
    const bool slow = mode == Store::Slow || mode == Store::SlowThenSilent;
    const bool midway = mode == Store::Abort426Midway || mode == Store::Abort426Stalled;
    // The small receive buffer keeps most of a large file on the client's side, so the client is
    // still sending when the cut comes.
    if (data < 0)
        data = ConnectTo(session.PortHost, session.PortPort, m_script.ConnectFrom,
                         slow || midway ? 8192 : 0);
    if (data < 0) {
        SendText(fd, "425 Cannot open data connection");
        return;
    }
    if (midway) {
        size_t taken = 0;
        char piece[4096];
        while (taken < 32768 && Readable(data, 5000)) {
            const ssize_t n = ::recv(data, piece, sizeof piece, 0);
            if (n <= 0) break;
            taken += static_cast<size_t>(n);
        }
        SendText(fd, "426 Connection closed; transfer aborted");
        if (mode == Store::Abort426Stalled) {
            // Until the client drops the connection (or the test ends).
            for (;;) {
                // Nothing more is read here, so the client's sending stalls. POLLRDHUP reports its
                // close without the queued data having to be read first.
                pollfd p{data, POLLRDHUP, 0};
                if (m_stop || (::poll(&p, 1, 20) > 0 && (p.revents & ~POLLIN) != 0)) break;
            }
        }
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        const linger reset{1, 0};
        ::setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(data);
        return;
    }
    if (mode == Store::CloseDuringStore) {
        char some[1024];
        // Waits for the first data, so that the hang-up falls inside the transfer.
        if (Readable(data, 5000)) (void)::recv(data, some, sizeof some, 0);
        ::close(data);
        ::shutdown(fd, SHUT_RDWR);  // Serve's caller closes fd; the client sees the hang-up now
        return;
    }
    if (slow) {
        // At most 4096 bytes per 20 ms: 8 MiB makes 2048 pieces and takes about 41 s, which leaves
        // time to abort in the middle.
        std::string bytes;
        bool reset = false;
        char piece[4096];
        while (!m_stop) {
            if (!Readable(data, 20)) continue;
            const ssize_t n = ::recv(data, piece, sizeof piece, 0);
            if (n <= 0) {
                // Zero is an orderly end and earns a 226; a negative result, such as a reset,
                // earns a 426.
                reset = n < 0;
                break;
            }
            bytes.append(piece, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(data);
        {
            // Even a cut-short file is kept, so a test can tell whether the client deleted it. It
            // is stored before the final reply, so it is there once the client has that reply.
            std::lock_guard lock(m_mutex);
            m_files[folder + (folder.back() == '/' ? "" : "/") + name] = std::move(bytes);
        }
        if (mode == Store::SlowThenSilent) return;
        SendText(fd, reset ? "426 Connection reset; transfer aborted" : "226 Transfer complete");
        return;
    }
    std::string bytes = ReadAll(data);
    ::close(data);
    // 70,000 bytes shrink to 35,000 while the reply is still 226, so only a look at the stored
    // size shows the loss.
    if (mode == Store::KeepHalf) bytes.resize(bytes.size() / 2);
    {
        std::lock_guard lock(m_mutex);
        m_files[folder + (folder.back() == '/' ? "" : "/") + name] = std::move(bytes);
    }
    // The file is already stored whole; the client just never hears so.
    if (mode == Store::CloseBeforeFinalReply) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (mode == Store::Abort426Then226) {
        // Two replies to one STOR: a client that stopped at the 426 would take the 226 for the
        // answer to its next command.
        SendText(fd, "426 Connection closed; transfer aborted");
        SendText(fd, "226 Closing data connection");
    } else if (mode == Store::Abort450) {
        SendText(fd, "450 Transfer aborted");
    } else {
        SendText(fd, "226 Transfer complete");
    }
}

}  // namespace pelta::testing
