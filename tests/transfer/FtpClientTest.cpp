/*
 * Drives the FTP client through connecting, changing folders and storing files against a scripted
 * server on loopback, and checks error texts, elapsed time and whether the connection survives. A
 * script has to be complete before the fixture is built, since the fixture's constructor already
 * connects and logs in. Work events land in the fixture's log and counts, pump calls in its
 * counter. Across the tests, a complete refusing reply leaves the client connected, while a
 * missing reply or a hang-up leaves it disconnected.
 */
#include "transfer/FtpClient.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "TransferFixture.h"

namespace pelta::testing {
namespace {

using namespace std::chrono_literals;

// A client logged in to a scripted server, with short bounds and its events recorded.
struct ClientFixture : TransferFixture {
    // One bound serves both time-outs. The events are set before Connect, so pump calls made
    // during the log-in count too. The lambdas capture this, so the fixture has to stay where it
    // was built.
    explicit ClientFixture(ScriptedFtpServer::Script script = {},
                           std::chrono::milliseconds bound = 2000ms)
        : TransferFixture(std::move(script)) {
        transfer::FtpOptions options;
        options.ReplyTimeout = bound;
        options.DataTimeout = bound;
        client = std::make_unique<transfer::FtpClient>(options);
        transfer::FtpEvents& events = client->Events();
        events.Pump = [this] { ++pumps; };
        events.WorkBegin = [this](int64_t size) { log.push_back("begin " + std::to_string(size)); };
        events.Work = [this](int64_t sent) { counts.push_back(sent); };
        events.WorkEnd = [this] { log.push_back("end"); };
        client->Connect("127.0.0.1", server.Port(), "xbox", "s3cret");
    }

    // Destroyed before the server, which belongs to the base.
    std::unique_ptr<transfer::FtpClient> client;
    int pumps = 0;
    std::vector<std::string> log;
    std::vector<int64_t> counts;
};

TEST(FtpClient, StoreSendsTheFileInPiecesWithWorkEvents) {
    ClientFixture f;
    const std::string bytes = Pattern(100'000, 1);
    f.client->Store(f.WriteFile("big", bytes), "big.bin");
    EXPECT_EQ(f.server.Files().at("/big.bin"), bytes);

    const std::vector<std::string> log = {"begin 100000", "end"};
    EXPECT_EQ(f.log, log);
    ASSERT_FALSE(f.counts.empty());
    EXPECT_EQ(f.counts.back(), 100'000);
    // Counts are running totals, not piece sizes, so each has to grow by 1 to 32768. For 100,000
    // bytes that takes at least four events, as three full pieces reach only 98,304.
    int64_t previous = 0;
    for (int64_t count : f.counts) {
        EXPECT_GT(count, previous);
        EXPECT_LE(count - previous, 32768);
        previous = count;
    }
    // PORT carries the control connection's local address and the listening port.
    const auto lines = f.server.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(lines[lines.size() - 2], std::regex(R"(PORT 127,0,0,1,\d{1,3},\d{1,3})")))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "STOR big.bin");
}

// Server behaviours on the data connection and the final reply.
TEST(FtpClient, StoreAgainstServerBehaviours) {
    using Store = ScriptedFtpServer::Store;
    struct Case {
        const char* name;
        Store mode;
        std::string error;  // empty: the file counts as sent
    };
    const std::array cases = {
        // A broken-off store is that file's failure; the conversation itself goes on.
        Case{"426 then 226 fails the file", Store::Abort426Then226,
             "The console broke off the store of \"file.bin\": 426 Connection closed; transfer "
             "aborted"},
        Case{"450 fails the file", Store::Abort450,
             "The console broke off the store of \"file.bin\": 450 Transfer aborted"},
        Case{"connects back before answering PORT", Store::ConnectAtPort, ""},
        Case{"a stranger's connection is refused", Store::StrangerFirst, ""},
        Case{"never connects back", Store::NeverConnect,
             "The console did not open the data connection within 1 seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        script.StoreMode = c.mode;
        // A bound under a second is reported as one: 400 ms appears as "1 seconds" in the message
        // of the NeverConnect case.
        ClientFixture f(script, 400ms);
        const std::string bytes = Pattern(70'000, 2);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorOf([&] { f.client->Store(f.WriteFile("file", bytes), "file.bin"); }),
                  c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        if (c.error.empty()) {
            EXPECT_EQ(f.server.Files().at("/file.bin"), bytes);
            EXPECT_TRUE(f.client->Connected());
        } else if (c.mode == Store::NeverConnect) {
            EXPECT_FALSE(f.client->Connected());
            // 400 ms in slices of at most 50 ms makes about eight pump calls; asking for more than
            // four leaves room for a slow machine.
            EXPECT_GT(f.pumps, 4);
        } else {
            // A reply outside the accepted list leaves the connection open, as any refusal.
            EXPECT_TRUE(f.client->Connected());
        }
        if (c.mode == Store::StrangerFirst) {
            // The server settles this before it opens the real data connection, so the answer is
            // final once Store has returned.
            EXPECT_TRUE(f.server.StrangerRefused());
        }
    }
}

// A console that gives up in the middle of a file says why on the command connection: that
// reply is the reason, whether the data connection is then reset or left hanging.
TEST(FtpClient, StoreBrokenOffInTheMiddleOfTheFile) {
    using Store = ScriptedFtpServer::Store;
    for (const Store mode : {Store::Abort426Midway, Store::Abort426Stalled}) {
        SCOPED_TRACE(mode == Store::Abort426Midway ? "reset" : "stalled");
        ScriptedFtpServer::Script script;
        script.StoreMode = mode;
        // The bound is longer than the 4 s limit below, so a client that noticed the break only by
        // timing out would fail the test.
        ClientFixture f(script, 5000ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorOf([&] {
                      // 16 MiB is far more than the 32 KiB or so the server takes, so the client
                      // is still sending when the 426 comes. The name holds the control byte 0x1B,
                      // which the message has to spell out as \x1B.
                      f.client->Store(f.WriteFile("big", Pattern(16 << 20, 4)), "big \x1b.bin");
                  }),
                  "The console broke off the store of \"big \\x1B.bin\": 426 Connection closed; "
                  "transfer aborted");
        // Not the data connection's time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        // The end event comes after a failed store too, so begin and end stay paired.
        EXPECT_EQ(f.log, (std::vector<std::string>{"begin " + std::to_string(16 << 20), "end"}));
    }
}

// A refusal before any data flows gives the reply's text without its code and with a line feed,
// not the "broke off" message of a store already under way.
TEST(FtpClient, RefusedStoreAndFinalReplies) {
    struct Case {
        const char* verb;
        const char* reply;
        std::string error;
    };
    const std::array cases = {
        Case{"STOR", "553 Could not create file.", "Could not create file.\n"},
        Case{"PORT", "500 Illegal PORT command.", "Illegal PORT command.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        ScriptedFtpServer::Script script;
        script.Replies[c.verb] = c.reply;
        ClientFixture f(script);
        EXPECT_EQ(ErrorOf([&] { f.client->Store(f.WriteFile("file", "abc"), "file.bin"); }),
                  c.error);
        EXPECT_TRUE(f.client->Connected());
        EXPECT_TRUE(f.log.empty());  // nothing was sent: no work events
    }
}

TEST(FtpClient, ServerThatNeverRepliesEndsWithinTheBound) {
    ScriptedFtpServer::Script script;
    // Only CWD is silent, so the log-in in the fixture still goes through.
    script.Replies["CWD"] = "<silent>";
    ClientFixture f(script, 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { f.client->ChangeDir("x"); }),
              "No reply from the console within 1 seconds.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(f.client->Connected());
    EXPECT_GE(f.pumps, 4);  // slices of at most 50 ms, the pump between them
}

TEST(FtpClient, ServerHangingUp) {
    ScriptedFtpServer::Script script;
    script.Replies["CDUP"] = "<close>";
    ClientFixture f(script);
    // The first call meets the hang-up itself; the second finds the client already disconnected
    // and gets a different text.
    EXPECT_EQ(ErrorOf([&] { f.client->ChangeDirUp(); }), "Connection Closed Gracefully.");
    EXPECT_FALSE(f.client->Connected());
    EXPECT_EQ(ErrorOf([&] { f.client->ChangeDirUp(); }), "Not Connected");
}

TEST(FtpClient, GreetingNeverComes) {
    ScriptedFtpServer::Script script;
    script.Greeting = "<silent>";
    // Built by hand, because ClientFixture connects in its constructor: the exception would escape
    // before there was a client to inspect.
    ScriptedFtpServer server(script);
    transfer::FtpOptions options;
    options.ReplyTimeout = 200ms;
    transfer::FtpClient client(options);
    EXPECT_EQ(ErrorOf([&] { client.Connect("127.0.0.1", server.Port(), "u", "p"); }),
              "No reply from the console within 1 seconds.");
    EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace pelta::testing
