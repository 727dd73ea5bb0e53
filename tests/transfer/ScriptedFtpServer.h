#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelta::testing {

// A small FTP server of the tests' own on 127.0.0.1, run on a thread: it records every line it
// gets and answers like a plain server unless the script says otherwise.
class ScriptedFtpServer {
public:
    // What to do with the data connection of a STOR.
    enum class Store {
        Normal,                 // connect back, take the bytes, answer 226
        NeverConnect,           // answer 150 and never connect back
        StrangerFirst,          // a connection from StrangerAddress first, then the normal one
        Abort426Then226,        // take the bytes, answer 426 and then 226
        Abort450,               // take the bytes, answer 450 alone
        ConnectAtPort,          // connect back while handling PORT, before answering it
        CloseDuringStore,       // take part of the bytes, then hang up both connections
        CloseBeforeFinalReply,  // take all the bytes, then hang up without the final reply
        Slow,                   // take the bytes slowly (about 200 KB/s); 426 if the client resets
        SlowThenSilent,         // as Slow, but never give the transfer's final reply
        KeepHalf,               // take the bytes, keep only the first half, answer 226
        // Take 32 KiB of a large file (a small receive window, so the client is still sending),
        // answer 426, then: reset the data connection, or take no more and hold it open.
        Abort426Midway,
        Abort426Stalled,
    };

    struct Script {
        std::string Greeting = "220 Scripted server ready";
        // Replies by command word ("USER", "MKD", ...); "<silent>" answers nothing, "<close>"
        // hangs up. Lines are separated by "\r\n"; the last one gets its "\r\n" added.
        // DELE removes the stored file unless its reply is scripted.
        std::map<std::string, std::string> Replies;
        // Replies given, in turn, to the first commands of a word before Replies or the normal
        // answer take over ("CWD" refused once, then accepted).
        std::map<std::string, std::deque<std::string>> FirstReplies;
        // Files on the server before the first connection, by path ("/F/Game/a.bin").
        std::map<std::string, std::string> Existing;
        // Added to the true size in every SIZE reply (a server that counts wrong).
        int64_t SizeSkew = 0;
        std::string PwdReply;  // empty: 257 "<current folder>" is current directory
        Store StoreMode = Store::Normal;
        std::string StrangerAddress = "127.0.0.2";
        std::string ConnectFrom;  // local address for connecting back; empty: any
        // A slow console: a pause before each reply (the greeting too), and a pause between
        // the bytes of each reply when ByteDelayMs is set. "<close>" as the greeting hangs up
        // as soon as the client connects.
        int ReplyDelayMs = 0;
        int ByteDelayMs = 0;
        // The port to listen on; 0: one the system picks. A fixed port lets a test put a new
        // server behind the same console client.
        uint16_t ListenPort = 0;
        // Sessions served at once (0: any number); one more is turned away as Busy says.
        int MaxSessions = 0;
        enum class Busy {
            Greeting421,  // "421 Too many connections" instead of the greeting, then hang up
            Login530,     // the greeting, then "530" to the log-in
            CloseAtOnce,  // hang up before the greeting
        };
        Busy WhenBusy = Busy::Greeting421;
        // The store mode of a session by its number (1: the first one accepted), where it is
        // not StoreMode.
        std::map<int, Store> SessionStoreMode;
    };

    explicit ScriptedFtpServer(Script script);
    ScriptedFtpServer() : ScriptedFtpServer(Script{}) {}
    ~ScriptedFtpServer();

    uint16_t Port() const { return m_port; }
    std::vector<std::string> Lines() const;
    // The lines of one session (1: the first one accepted).
    std::vector<std::string> SessionLines(int session) const;
    // Files stored, by the path the server kept for them ("/game/sub/name").
    std::map<std::string, std::string> Files() const;
    int Connections() const { return m_connections; }
    // Whether the stranger's data connection was hung up on by the client.
    bool StrangerRefused() const { return m_strangerRefused; }

private:
    // One session's own state: each keeps its current folder and its data connection.
    struct Session {
        int Number = 0;
        Store Mode = Store::Normal;
        std::string Cwd = "/";
        std::string PortHost;
        uint16_t PortPort = 0;
        int EarlyData = -1;
    };

    void Run();
    void Serve(int fd, Session& session);
    void TurnAway(int fd);
    bool Reply(int fd, const std::string& verb, const std::string& normal);
    bool Send(int fd, const std::string& text);
    void HandleStore(int fd, Session& session, const std::string& name);

    Script m_script;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_strangerRefused{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::map<int, std::vector<std::string>> m_sessionLines;
    std::map<std::string, std::string> m_files;
    std::atomic<int> m_active{0};
    std::vector<std::thread> m_sessions;  // only the accepting thread touches it
    std::thread m_thread;
};

}  // namespace pelta::testing
