// The file's bytes go out through sendfile(): what must hold around it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TransferFixture.h"
#include "transfer/FtpClient.h"

namespace pelta::testing {
namespace {

using namespace std::chrono_literals;

// With a null set pthread_sigmask() changes nothing and just reports the calling thread's mask, so
// this must run on the thread that did the sending.
bool SigPipeBlocked() {
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A signal stays pending only while it is blocked. One raised during a send and not consumed would
// show up here, or strike as soon as it was unblocked.
bool SigPipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A console that says goodbye on the data connection (FIN) while the file is still coming, then
// drops it: the client's next send meets a reset in CLOSE_WAIT, which is EPIPE, with SIGPIPE.
class GoodbyeServer {
public:
    // If any of the socket calls fails, the port stays 0 and no thread is started; the test checks
    // for that before it connects. The thread starts last, when the listener and port are already
    // set.
    GoodbyeServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: shutdown() wakes a Serve() still waiting in accept(), join() waits for it
    // to finish, and only then is the descriptor closed, so the thread can't use a number that has
    // been given to another socket.
    ~GoodbyeServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        const int control = ::accept(m_listener, nullptr, nullptr);
        if (control < 0) return;
        // A client that stays connected but silent makes recv() fail after five seconds, which
        // ends the loop and keeps the destructor's join() from waiting forever.
        timeval bound{5, 0};
        ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        Say(control, "220 ready");
        // TCP keeps no line boundaries: one recv() may bring half a command or several, so bytes
        // collect here until a CRLF completes a line.
        std::string pending;
        sockaddr_in back{};
        for (;;) {
            char chunk[512];
            const ssize_t n = ::recv(control, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find("\r\n")) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                // For a command without an argument find() gives npos, and substr() then takes the
                // whole line.
                const std::string verb = line.substr(0, line.find(' '));
                if (verb == "USER")
                    Say(control, "230 in");
                else if (verb == "TYPE")
                    Say(control, "200 binary");
                else if (verb == "SYST")
                    Say(control, "215 UNIX");
                else if (verb == "PORT") {
                    unsigned a, b, c, d, p1, p2;
                    std::sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &p1, &p2);
                    back.sin_family = AF_INET;
                    back.sin_addr.s_addr = htonl(a << 24 | b << 16 | c << 8 | d);
                    back.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
                    Say(control, "200 PORT ok");
                } else if (verb == "STOR") {
                    Say(control, "150 go");
                    const int data = ::socket(AF_INET, SOCK_STREAM, 0);
                    if (::connect(data, reinterpret_cast<sockaddr*>(&back), sizeof back) == 0) {
                        // Takes up to 64 KiB, so the transfer is well under way before this side
                        // ends its half of the connection.
                        char some[65536];
                        (void)::recv(data, some, sizeof some, MSG_WAITALL);
                        ::shutdown(data, SHUT_WR);
                        // Leaves the client time to receive the FIN and go on sending before the
                        // close brings the reset.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    ::close(data);  // unread bytes left: a reset follows
                    Say(control, "426 gone");
                } else
                    Say(control, "502 no");
            }
        }
        ::close(control);
    }
    // The server shares the test's process, so a SIGPIPE from its own reply to a departed client
    // would end the test; the flag turns that into a mere error return.
    static void Say(int fd, const std::string& text) {
        const std::string line = text + "\r\n";
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// sendfile() cannot ask for MSG_NOSIGNAL: a console that hangs up in the middle of a large
// file must end in an error text, not in SIGPIPE ending the program.
TEST(FtpClientSendFile, HangUpInTheMiddleIsAnErrorAndLeavesSigPipeAlone) {
    GoodbyeServer server;
    ASSERT_NE(server.Port(), 0);
    TransferFixture f;
    transfer::FtpOptions options;
    options.ReplyTimeout = 2000ms;
    options.DataTimeout = 2000ms;
    transfer::FtpClient client(options);
    client.Connect("127.0.0.1", server.Port(), "xbox", "s3cret");
    // 32 MiB, against the 64 KiB at most that the server reads: too much to vanish into socket
    // buffers, so the client is still sending when the connection goes.
    const std::string bytes(32 << 20, 'x');
    EXPECT_THROW(client.Store(f.WriteFile("big", bytes), "big.bin"), transfer::FtpError);
    // Reaching this line shows the signal didn't end the process. The thread's mask must also be
    // as before, with no SIGPIPE left waiting.
    EXPECT_FALSE(SigPipeBlocked());
    EXPECT_FALSE(SigPipePending());
}

// A file that sendfile() cannot read (EINVAL) still goes out, read into a buffer.
TEST(FtpClientSendFile, FileWithoutSendfileSupportStillGoesOut) {
    TransferFixture f;
    transfer::FtpClient client;
    client.Connect("127.0.0.1", f.server.Port(), "xbox", "s3cret");
    // The kernel generates this file as it is read and reports its size as 0, so the upload has to
    // go by what reading yields. No folder was entered, so it lands in the server's root.
    client.Store("/proc/self/status", "status.txt");
    const std::string sent = f.server.Files().at("/status.txt");
    // The contents change from moment to moment, but they begin with the "Name:" field.
    EXPECT_EQ(sent.rfind("Name:", 0), 0u) << sent.substr(0, 40);
}

}  // namespace
}  // namespace pelta::testing
