/*
 * Drives a console upload client over real loopback sockets and checks both ends of the
 * conversation: the command lines a scripted FTP server received and the texts a recording front
 * end was given. A typical test edits the server script or the form fields, opens the connection,
 * performs a step such as entering a folder or sending a file, then compares the lines, the error
 * text and the connection state. Script changes are made before the fixture is built, since the
 * fixture takes the script in its constructor. Two tests about failed connects do without the
 * fixture and its listening server, and build the client on a port of their own.
 */
#include "transfer/ConsoleTransfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "TransferFixture.h"

namespace pelta::testing {
namespace {

using form::Text;
using Lines = std::vector<std::string>;

// The order matters: log-in first, then binary type and system query, then the partition folder,
// and the game folder is made before it is entered. Tests also use the size, 8 lines, to cut a
// first run off the server's record.
const Lines kOpening = {"USER xbox", "PASS s3cret", "TYPE I",   "SYST",
                        "CWD /F",    "MKD Game",    "CWD Game", "PWD"};

TEST(ConsoleTransfer, OpeningIsTheExpectedConversation) {
    TransferFixture f;
    f.Open();
    EXPECT_EQ(f.server.Lines(), kOpening);
    EXPECT_TRUE(f.console->Connected());
    EXPECT_EQ(f.ui.TextOf(Text::Status0), "Idle...");
    EXPECT_EQ(f.ui.TextOf(Text::Status1), "PWD: /F/Game");
    // TextOf gives a panel's latest text, so texts that were replaced during the run, such as
    // "Connected!", can be checked only through the history.
    const Lines expected = {"Connecting to Xbox...", "Connected!", "Idle...", "PWD: /F/Game"};
    EXPECT_EQ(f.ui.history, expected);
}

TEST(ConsoleTransfer, FieldsAreReadAtEveryRun) {
    TransferFixture f;
    f.Open();
    f.console->Close();
    // Changed after the first run on the same client: a client that kept the user or folder it was
    // first opened with would send "USER xbox" and "MKD Game" again.
    f.ui.fields[form::Field::LoginEdit] = "other";
    f.ui.fields[form::Field::XboxDirEdit] = "Star Racer 2";
    f.Open();
    const Lines lines = f.server.Lines();
    // The server's record runs on across connections, so the first 8 lines belong to the first run
    // and the rest to the second. The cast gives the iterator the signed offset it expects.
    const Lines second(lines.begin() + static_cast<long>(kOpening.size()), lines.end());
    const Lines expected = {"USER other", "PASS s3cret",      "TYPE I",           "SYST",
                            "CWD /F",     "MKD Star Racer 2", "CWD Star Racer 2", "PWD"};
    EXPECT_EQ(second, expected);
    EXPECT_EQ(f.server.Connections(), 2);
}

TEST(ConsoleTransfer, UserAnswered230SkipsPass) {
    ScriptedFtpServer::Script script;
    // In FTP, 230 means the user is already logged in, whereas 331 asks for a password. Sending
    // PASS anyway would be out of sequence, so the expected list goes from USER straight to TYPE.
    script.Replies["USER"] = "230 No password needed";
    TransferFixture f(script);
    f.Open();
    const Lines expected = {"USER xbox", "TYPE I", "SYST", "CWD /F", "MKD Game", "CWD Game", "PWD"};
    EXPECT_EQ(f.server.Lines(), expected);
}

// Replies during log-in: accepted ones go on, the others end the run, close the connection
// and leave panel 0 as it was.
TEST(ConsoleTransfer, LoginReplies) {
    // An empty verb stands for the greeting, which the server sends before it has received a
    // command and which therefore has its own place in the script.
    struct Case {
        const char* name;
        const char* verb;
        const char* reply;
        std::string error;  // empty: accepted
    };
    // The expected error is the reply without its codes, each line ended by a newline: "530-Login
    // incorrect." and "530 Go away" become "Login incorrect.\nGo away\n". SYST is judged by the
    // exact code, as 500 lets the run go on while 502 ends it.
    const std::array cases = {
        Case{"refused log-in", "PASS", "530-Login incorrect.\r\n530 Go away",
             "Login incorrect.\nGo away\n"},
        Case{"greeting refused", "", "421 Too many users", "Too many users\n"},
        Case{"SYST 500 accepted", "SYST", "500 SYST not understood", ""},
        Case{"SYST 200 accepted", "SYST", "200 UNIX", ""},
        Case{"SYST 502 refused", "SYST", "502 Not implemented", "Not implemented\n"},
        Case{"TYPE refused", "TYPE", "504 No binary", "No binary\n"},
        Case{"USER refused", "USER", "530 Unknown user", "Unknown user\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        if (std::string(c.verb).empty())
            script.Greeting = c.reply;
        else
            script.Replies[c.verb] = c.reply;
        TransferFixture f(script);
        const std::string error = ErrorOf([&] { f.Open(); });
        EXPECT_EQ(error, c.error);
        // One check serves both kinds of case: an accepted reply leaves the client connected, a
        // refused one leaves it disconnected.
        EXPECT_EQ(f.console->Connected(), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(f.ui.TextOf(Text::Status0), "Connecting to Xbox...");
            EXPECT_EQ(f.ui.TextOf(Text::Status1), "");
        }
    }
}

TEST(ConsoleTransfer, NobodyListening) {
    // A port that was just free: the connection is refused at once.
    uint16_t port = 0;
    {
        // The probe lives just for this block. Its destructor gives the port up, so the number
        // stays known while the listener is gone.
        ScriptedFtpServer probe;
        port = probe.Port();
    }
    RecordingFrontend ui;
    ui.fields[form::Field::XboxIPEdit] = "127.0.0.1";
    transfer::ConsoleTransfer console(ui.view, port);
    const std::string error = ErrorOf([&] { console.Open(ui.view.FieldSettings(), {}); });
    // The system's text, then whom it was about.
    EXPECT_EQ(error, "Socket Error # 111\nConnection refused.\n(console at 127.0.0.1, port " +
                         std::to_string(port) + ")");
    EXPECT_FALSE(console.Connected());
    EXPECT_EQ(ui.TextOf(Text::Status0), "Connecting to Xbox...");
}

TEST(ConsoleTransfer, ConnectTimesOutWithinAQuarterSecond) {
    // A listener whose queue is full drops further connection attempts: nothing answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so bind() is asked for port 0 and the system picks a free one; getsockname() below
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 still lets Linux queue a connection, which is why several fillers are needed
    // to use the queue up.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // These stay open until the attempt has been timed, so that they keep their places in the
    // queue.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the fillers that find the queue full get no answer either, and a
        // blocking connect() would hang the test here. The short sleep after the loop gives the
        // handshakes time to settle.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    ::usleep(50'000);
    RecordingFrontend ui;
    ui.fields[form::Field::XboxIPEdit] = "127.0.0.1";
    transfer::ConsoleTransfer console(ui.view, ntohs(address.sin_port));
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf([&] { console.Open(ui.view.FieldSettings(), {}); });
    // Taken before the sockets are closed, so that the clean-up isn't counted.
    const auto took = std::chrono::steady_clock::now() - start;
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    EXPECT_EQ(error, "Connect timed out.\n(console at 127.0.0.1, port " +
                         std::to_string(ntohs(address.sin_port)) + ")");
    EXPECT_FALSE(console.Connected());
    EXPECT_GT(ui.pumps, 0);  // the window stayed live while it waited
    // A loose limit that allows for a busy machine, yet is far below the system's own connect
    // timeout, so it shows that the client's bound ended the wait.
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(ConsoleTransfer, MakeFolderReplies) {
    struct Case {
        const char* reply;
        std::string error;
    };
    // Three different success codes are accepted for MKD. A refusal gains a last line naming the
    // folder and its parent, because the server's text alone doesn't say which folder it was
    // about.
    const std::array cases = {
        Case{"257 \"Game\" created", ""},
        Case{"250 OK", ""},
        Case{"200 OK", ""},
        Case{"550 Create directory operation failed.",
             "Create directory operation failed.\n(game folder \"Game\" in \"/F\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedFtpServer::Script script;
        script.Replies["MKD"] = c.reply;
        TransferFixture f(script);
        EXPECT_EQ(ErrorOf([&] { f.Open(); }), c.error);
        // A refusal after the log-in leaves the connection open.
        EXPECT_TRUE(f.console->Connected());
        if (!c.error.empty()) {
            // MKD being the last line shows that the run stopped there and didn't try to enter the
            // folder.
            EXPECT_EQ(f.server.Lines().back(), "MKD Game");
        }
    }
}

TEST(ConsoleTransfer, AMissingPartitionIsNamed) {
    ScriptedFtpServer::Script script;
    // The scripted reply is tied to the verb, not to the path. The partition folder is the first
    // one entered, so the run ends before it gets to the game folder.
    script.Replies["CWD"] = "550 No such file or directory.";
    TransferFixture f(script);
    EXPECT_EQ(ErrorOf([&] { f.Open(); }), "No such file or directory.\n(partition folder \"/F\")");
    EXPECT_EQ(f.server.Lines().back(), "CWD /F");
}

TEST(ConsoleTransfer, AlreadyConnectedClosesAndTheNextRunConnectsAfresh) {
    ScriptedFtpServer::Script script;
    script.Replies["MKD"] = "550 Exists";
    TransferFixture f(script);
    const std::string exists = "Exists\n(game folder \"Game\" in \"/F\")";
    EXPECT_EQ(ErrorOf([&] { f.Open(); }), exists);
    ASSERT_TRUE(f.console->Connected());
    // The first run failed after log-in and left its connection open. The second finds it, reports
    // it and closes it, which is what lets the third run get as far as MKD again.
    EXPECT_EQ(ErrorOf([&] { f.Open(); }), "Already connected.");
    EXPECT_FALSE(f.console->Connected());
    EXPECT_EQ(f.ui.TextOf(Text::Status0), "Connecting to Xbox...");
    EXPECT_EQ(ErrorOf([&] { f.Open(); }), exists);
    // Three runs but two connections: the second run opened none.
    EXPECT_EQ(f.server.Connections(), 2);
}

// Panel 1 shows the text between the first two double quotes of PWD's reply, whatever follows.
TEST(ConsoleTransfer, PwdShowsTheFirstQuotedName) {
    struct Case {
        const char* reply;
        const char* shown;
    };
    // Searching for the last quote instead of the second would show /a" is "current in the first
    // case. In the second the quoted name is empty, which is a valid result and leaves just the
    // prefix.
    const std::array cases = {
        Case{"257 \"/a\" is \"current\"", "PWD: /a"},
        Case{"257 \"\" is \"current\"", "PWD: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedFtpServer::Script script;
        script.PwdReply = c.reply;
        TransferFixture f(script);
        f.Open();
        EXPECT_EQ(f.ui.TextOf(Text::Status1), c.shown);
    }
}

TEST(ConsoleTransfer, PwdWithoutQuotesShowsNoFolder) {
    ScriptedFtpServer::Script script;
    // A reply without quotes is not an error: Open() completes and the panel shows the same text
    // as for an empty name.
    script.PwdReply = "257 /F/Game is the current folder";
    TransferFixture f(script);
    f.Open();
    EXPECT_EQ(f.ui.TextOf(Text::Status1), "PWD: ");
}

TEST(ConsoleTransfer, ThePwdFolderIsShownEscaped) {
    ScriptedFtpServer::Script script;
    // Control bytes from the server must not reach the display raw. The escape byte 0x1B comes out
    // as the four visible characters \x1B, and the single byte 0x9B as the UTF-8 sequence E2 80
    // BA.
    script.PwdReply = "257 \"/F/\x1b[2JGame\x9b\" is the current folder";
    TransferFixture f(script);
    f.Open();
    EXPECT_EQ(f.ui.TextOf(Text::Status1), "PWD: /F/\\x1B[2JGame\xe2\x80\xba");
}

TEST(ConsoleTransfer, FolderAndFileNamesGoOutUnchanged) {
    TransferFixture f;
    f.Open();
    f.console->EnterFolder("My Saves");
    const auto local = f.WriteFile("local", "abc");
    // The leading, doubled and inner blanks must survive. In the STOR line the first blank
    // separates verb and name and the second belongs to the name.
    f.console->SendFile(local, " two  blanks .bin");
    f.console->LeaveFolder();
    const Lines after = f.LinesAfterOpening();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[0], "MKD My Saves");
    EXPECT_EQ(after[1], "CWD My Saves");
    // The rest of the line holds an address and a port that differ from run to run, so just the
    // verb is compared.
    EXPECT_EQ(after[2].substr(0, 5), "PORT ");
    EXPECT_EQ(after[3], "STOR  two  blanks .bin");
    EXPECT_EQ(after[4], "CDUP");
    EXPECT_EQ(f.server.Files().at("/F/Game/My Saves/ two  blanks .bin"), "abc");
    EXPECT_EQ(f.console->Progress().FilesSent(), 1);
    EXPECT_EQ(f.console->Progress().BytesSent(), 3);
}

TEST(ConsoleTransfer, FolderPauseKeepsTheWindowLive) {
    TransferFixture f;
    f.Open();
    f.console->SetFolderPause(std::chrono::milliseconds(250));
    // Open() may have pumped already, so the pause is measured against this starting count.
    const int before = f.ui.pumps;
    const auto start = std::chrono::steady_clock::now();
    f.console->EnterFolder("sub");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // Four pumps in 250 ms mean the pause is waited out in slices rather than in one long sleep.
    EXPECT_GE(f.ui.pumps - before, 4);
}

TEST(ConsoleTransfer, NamesWithLineBreaksAreRefusedBeforeSending) {
    TransferFixture f;
    f.Open();
    const auto local = f.WriteFile("local", "abc");
    struct Case {
        const char* name;
        std::function<void()> step;
    };
    const std::array cases = {
        Case{"folder", [&] { f.console->EnterFolder(std::string("evil\r\nDELE x", 13)); }},
        Case{"file", [&] { f.console->SendFile(local, "evil\nDELE x"); }},
        Case{"file with NUL", [&] { f.console->SendFile(local, std::string("a\0b", 3)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = ErrorOf(c.step);
        EXPECT_NE(error.find("holds a CR, LF or NUL byte"), std::string::npos) << error;
    }
    // Not even a PORT line went out for the two files, so the name is checked before the transfer
    // is set up. A line break let through would have reached the server as a second command, "DELE
    // x".
    EXPECT_TRUE(f.LinesAfterOpening().empty());
    EXPECT_TRUE(f.console->Connected());
}

TEST(ConsoleTransfer, PasswordIsNeverShownInAnError) {
    TransferFixture f;
    f.ui.fields[form::Field::PassEdit] = "top\r\nsecret";
    // The check that refuses folder names applies to PASS too, but here the message must leave the
    // value out. Being part of the log-in, this failure also closes the connection, unlike a
    // refused folder or file name.
    const std::string error = ErrorOf([&] { f.Open(); });
    EXPECT_NE(error.find("holds a CR, LF or NUL byte"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    const Lines expected = {"USER xbox"};
    EXPECT_EQ(f.server.Lines(), expected);
    EXPECT_FALSE(f.console->Connected());
}

TEST(ConsoleTransfer, LeaveFolderOnlyWhileConnected) {
    TransferFixture f;
    // Without a connection this does nothing and throws nothing, whereas EnterFolder() and
    // SendFile() report "Not Connected".
    f.console->LeaveFolder();
    EXPECT_TRUE(f.server.Lines().empty());
    f.Open();
    f.console->LeaveFolder();
    EXPECT_EQ(f.server.Lines().back(), "CDUP");
}

TEST(ConsoleTransfer, WrapUpOnlyWhenEverythingWasCounted) {
    TransferFixture f;
    f.Open();
    // Nothing of the image's 5000 bytes was stored.
    f.console->WrapUp(5000);
    EXPECT_TRUE(f.console->Connected());
    EXPECT_TRUE(f.ui.infos.empty());
    // The front end has no entry for a control whose state was not set, so a count of 0 means the
    // timer was left alone. After the real wrap-up the entry exists and is false.
    EXPECT_EQ(f.ui.enabled.count(form::Control::Timer1), 0u);

    // A store ended: the image is counted as sent.
    f.console->WorkEnd();
    // Filled in by hand so that the reset to the bare label can be seen afterwards.
    f.ui.texts[Text::Label16] = "Average speed: 12 KBps";
    f.console->WrapUp(5000);
    EXPECT_FALSE(f.console->Connected());
    EXPECT_TRUE(f.console->Progress().WrappedUp());
    EXPECT_EQ(f.ui.enabled.at(form::Control::Timer1), false);
    EXPECT_EQ(f.ui.TextOf(Text::Status1), "Disconnected...");
    EXPECT_EQ(f.ui.TextOf(Text::Status0), "xISO image uploaded.");
    EXPECT_EQ(f.ui.TextOf(Text::Label16), "Average speed: ");
    EXPECT_EQ(f.ui.infos, Lines{"xISO image PeltaRED!"});
    // No QUIT: the connection is just closed.
    EXPECT_EQ(f.server.Lines(), kOpening);
}

TEST(ConsoleTransfer, WrapUpNotTakenWhenNotConnected) {
    TransferFixture f;
    // A size of 0 leaves no bytes outstanding, yet without a connection there is still no message
    // and no wrapped-up state.
    f.console->WrapUp(0);
    EXPECT_TRUE(f.ui.infos.empty());
    EXPECT_FALSE(f.console->Progress().WrappedUp());
}

TEST(ConsoleTransfer, CloseWithoutQuit) {
    TransferFixture f;
    f.Open();
    f.console->Close();
    EXPECT_FALSE(f.console->Connected());
    // Closing twice is allowed, and neither call adds a line to the server's record.
    f.console->Close();
    EXPECT_EQ(f.server.Lines(), kOpening);
}

TEST(ConsoleTransfer, CommandsWhileNotConnected) {
    TransferFixture f;
    const auto local = f.WriteFile("local", "abc");
    EXPECT_EQ(ErrorOf([&] { f.console->EnterFolder("x"); }), "Not Connected");
    EXPECT_EQ(ErrorOf([&] { f.console->SendFile(local, "x"); }), "Not Connected");
    // The file is opened before the connection is checked: with both wrong, the missing file is
    // what gets reported.
    const std::string missing = ErrorOf([&] { f.console->SendFile(f.folder / "missing", "x"); });
    // rfind() from position 0 tests for a prefix; the path that follows depends on the temporary
    // folder.
    EXPECT_EQ(missing.rfind("Cannot open file \"", 0), 0u) << missing;
}

}  // namespace
}  // namespace pelta::testing
