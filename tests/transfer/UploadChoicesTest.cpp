// The command line's upload choices on the console transfer: verification with SIZE, resuming
// into existing folders, the retry of a refused CWD, and the report of an existing game folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedFtpServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Store = ScriptedFtpServer::Store;

// Records what the transfer reports, in order, so a test can compare the whole list: a note told
// twice then differs from a list with one line.
struct NoteObserver : transfer::ConsoleObserver {
    void ConsoleNote(std::string_view text) override { notes.emplace_back(text); }
    void SendSkipped(std::string_view name, int64_t) override { skipped.emplace_back(name); }
    std::vector<std::string> notes;
    std::vector<std::string> skipped;
};

// Joins one scripted server and one transfer for a single test. The server is declared first
// because the transfer needs its port, and members are destroyed in reverse order, so the transfer
// goes before the observer and the server it was given.
struct ChoicesFixture {
    explicit ChoicesFixture(ScriptedFtpServer::Script script, transfer::UploadChoices choices)
        : server(std::move(script)) {
        transfer::FtpOptions options;
        options.ReplyTimeout = 2000ms;
        options.DataTimeout = 2000ms;
        console = std::make_unique<transfer::ConsoleTransfer>(ui, server.Port(), options);
        console->SetFolderPause(0ms);
        console->SetChoices(choices);
        // The folder and the game name together give "/F/Game", the prefix of the paths that tests
        // put in Existing and look up in Files.
        settings = {"127.0.0.1", "xbox", "s3cret", "/F", "Game"};
    }
    void Open() { console->Open(settings, {}); }
    // Sends the bytes under the given name and returns the error text, empty on success. Each call
    // rewrites the same local file. The stream is a temporary, so it is flushed and closed at the
    // end of its statement, before SendFile reads the file.
    std::string Send(const std::string& name, const std::string& bytes) {
        const auto path = dir / "file";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return ErrorOf([&] { console->SendFile(path, name); });
    }
    // Gives the commands that followed the first occurrence of the marker, or an empty list when
    // it never came. Tests pass "PWD", the end of the opening, to see only what their own steps
    // sent.
    Lines After(const std::string& marker) const {
        const Lines lines = server.Lines();
        auto at = std::find(lines.begin(), lines.end(), marker);
        return at == lines.end() ? Lines{} : Lines(at + 1, lines.end());
    }

    ScriptedFtpServer server;
    NoteObserver ui;
    std::unique_ptr<transfer::ConsoleTransfer> console;
    transfer::ConsoleSettings settings;
    TempDir dir;
};

transfer::UploadChoices Verifying() {
    transfer::UploadChoices choices;
    choices.Verify = true;
    return choices;
}

// What arrived is checked: each fault is an error that names the file.
TEST(UploadChoices, VerifyFindsWhatDidNotArriveWhole) {
    struct Case {
        const char* name;
        Store mode;
        int64_t skew;
        const char* sizeReply;  // nullptr: the server's own answer
        std::string error;
    };
    // The expected sizes follow from the 70000 bytes sent: half kept is 35000, and a skew of 1
    // makes SIZE answer 70001 although the store itself was whole.
    const std::array cases = {
        Case{"whole", Store::Normal, 0, nullptr, ""},
        Case{"broken off with 426", Store::Abort426Then226, 0, nullptr,
             "The console broke off the store of \"Saves 1.bin\": 426 Connection closed; "
             "transfer aborted"},
        Case{"short file", Store::KeepHalf, 0, nullptr,
             "\"Saves 1.bin\" holds 35000 bytes on the console instead of 70000."},
        Case{"wrong SIZE", Store::Normal, 1, nullptr,
             "\"Saves 1.bin\" holds 70001 bytes on the console instead of 70000."},
        Case{"gone after its store", Store::Normal, 0, "550 No such file",
             "\"Saves 1.bin\" is not on the console after its store."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        script.StoreMode = c.mode;
        script.SizeSkew = c.skew;
        if (c.sizeReply != nullptr) script.Replies["SIZE"] = c.sizeReply;
        ChoicesFixture f(script, Verifying());
        f.Open();
        EXPECT_EQ(f.Send("Saves 1.bin", Pattern(70'000, 3)), c.error);
        // A file counts as sent only after its check: with the wrong SIZE all bytes arrived, yet
        // both the file count and the byte count stay at 0.
        EXPECT_EQ(f.console->Progress().FilesSent(), c.error.empty() ? 1 : 0);
        EXPECT_EQ(f.console->Progress().BytesSent(), c.error.empty() ? 70'000 : 0);
        // A store broken off with 426 already fails by its own reply, so its last command is not
        // pinned here. In the other cases SIZE must come last, with the bare name, since the game
        // folder is the current one.
        if (c.mode != Store::Abort426Then226) {
            EXPECT_EQ(f.After("PWD").back(), "SIZE Saves 1.bin");
        }
    }
}

// A SIZE reply is "213 " and decimal digits, nothing else: any other is unreadable, and names the
// file and the reply when the store is verified.
TEST(UploadChoices, VerifyRefusesAnUnreadableSizeReply) {
    struct Case {
        const char* reply;
        std::string error;  // after "The console's answer to SIZE of "a.bin" is unreadable: "
    };
    // The file is "abc", so 3 is the right size and "003" still reads as 3. 9223372036854775808 is
    // one more than a signed 64-bit number holds. The long run of zeros is refused although its
    // value is 3, and the reply of two lines although its last line alone would pass. In the error
    // a trailing space is dropped, a line break becomes a space and the escape byte is spelled
    // out.
    const std::array cases = {
        Case{"213 3", ""},
        Case{"213 003", ""},
        Case{"213 -3", "213 -3"},
        Case{"213 +3", "213 +3"},
        Case{"213 3xyz", "213 3xyz"},
        Case{"213 3 7", "213 3 7"},
        Case{"213  3", "213  3"},
        Case{"213 ", "213"},
        Case{"213 abc", "213 abc"},
        Case{"213 9223372036854775808", "213 9223372036854775808"},
        Case{"213 00000000000000000003", "213 00000000000000000003"},
        Case{"213-3\r\n213 3", "213-3 213 3"},
        Case{"213 3\x1b[2J", "213 3\\x1B[2J"},
        Case{"2133", "2133"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedFtpServer::Script script;
        script.Replies["SIZE"] = c.reply;
        ChoicesFixture f(script, Verifying());
        f.Open();
        EXPECT_EQ(f.Send("a.bin", "abc"),
                  c.error.empty()
                      ? ""
                      : "The console's answer to SIZE of \"a.bin\" is unreadable: " + c.error);
        EXPECT_EQ(f.console->Progress().FilesSent(), c.error.empty() ? 1 : 0);
    }
    // A hostile reply is shown capped.
    ScriptedFtpServer::Script script;
    script.Replies["SIZE"] = "213 " + std::string(1000, 'z');
    ChoicesFixture f(script, Verifying());
    f.Open();
    const std::string error = f.Send("a.bin", "abc");
    // The limit covers the whole message, fixed words and file name included, so well under half
    // of the 1000 letters can be in it. The ending looked for next shows that the reader is told
    // of the cut.
    EXPECT_LT(error.size(), 450u) << error;
    EXPECT_NE(error.find("more bytes cut)"), std::string::npos) << error;
}

// A resumed upload skips a file only when the console's copy has its size exactly, by a reply it
// can read; anything else (longer, shorter, unreadable) is sent whole.
TEST(UploadChoices, ResumeSkipsOnlyAFileOfExactlyItsSize) {
    struct Case {
        const char* name;
        std::string there;      // the console's copy of the 1-byte file
        const char* sizeReply;  // to the first SIZE; nullptr: the server's own answer
        bool skipped;
    };
    // The unreadable replies are chosen to tempt a lax reader: "1xyz" and "1 7" both begin with
    // the true size, 1. 18446744073709551617 is 2 to the 64th plus 1, so arithmetic that wraps
    // would also get 1 and skip the file wrongly.
    const std::array cases = {
        Case{"same size", "o", nullptr, true},
        Case{"longer there", "ooo", nullptr, false},
        Case{"shorter there", "", nullptr, false},
        Case{"negative", "o", "213 -1", false},
        Case{"digits then letters", "o", "213 1xyz", false},
        Case{"two numbers", "o", "213 1 7", false},
        Case{"no number", "o", "213 ", false},
        Case{"past 64 bits", "o", "213 18446744073709551617", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        // The copy on the console is made of "o" and the file sent is "x", so the content
        // afterwards tells which of the two remained.
        script.Existing["/F/Game/a"] = c.there;
        if (c.sizeReply != nullptr) script.FirstReplies["SIZE"] = {c.sizeReply};
        transfer::UploadChoices choices;
        choices.Resume = true;
        ChoicesFixture f(script, choices);
        f.Open();
        EXPECT_EQ(f.Send("a", "x"), "");
        EXPECT_EQ(f.console->Progress().FilesSkipped(), c.skipped ? 1 : 0);
        EXPECT_EQ(f.console->Progress().FilesSent(), c.skipped ? 0 : 1);
        // A skip goes by size alone: "o" stays although the local byte differs. Where the file is
        // sent, the result is exactly "x", so nothing of a longer copy such as "ooo" is left
        // behind it.
        EXPECT_EQ(f.server.Files().at("/F/Game/a"), c.skipped ? c.there : "x");
        // An answer it cannot read is told once, with what it was.
        EXPECT_EQ(f.ui.notes.size(), c.sizeReply != nullptr ? 1u : 0u);
        if (c.sizeReply != nullptr) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means that the note begins with this text.
            EXPECT_EQ(
                f.ui.notes[0].rfind("The console's answer to SIZE of \"a\" is unreadable (213", 0),
                0u)
                << f.ui.notes[0];
        }
    }
}

// Replies 500 and 502 say that the command itself is not supported, unlike 550, which speaks of
// the file. The stores therefore count as sent without a check, and two files are sent to show
// that the note is not repeated for the second.
TEST(UploadChoices, ServerWithoutSizeIsVerifiedByNothingAndSaysSoOnce) {
    for (const char* reply : {"500 Unknown command", "502 Not implemented"}) {
        SCOPED_TRACE(reply);
        ScriptedFtpServer::Script script;
        script.Replies["SIZE"] = reply;
        ChoicesFixture f(script, Verifying());
        f.Open();
        EXPECT_EQ(f.Send("a", "abc"), "");
        EXPECT_EQ(f.Send("b", "defg"), "");
        EXPECT_EQ(f.console->Progress().FilesSent(), 2);
        EXPECT_EQ(f.ui.notes, Lines{"The console does not know SIZE: files are not verified."});
    }
}

TEST(UploadChoices, WithoutVerifyNoSizeIsAsked) {
    ChoicesFixture f({}, {});
    f.Open();
    EXPECT_EQ(f.Send("a", "abc"), "");
    // A result other than 0 means that the line does not begin with SIZE; the word may still stand
    // elsewhere in it.
    for (const std::string& line : f.server.Lines()) EXPECT_NE(line.rfind("SIZE", 0), 0u);
}

// A resumed upload enters what exists and sends only what is missing or differs in size.
TEST(UploadChoices, ResumeEntersExistingFoldersAndSkipsFilesOfTheSameSize) {
    ScriptedFtpServer::Script script;
    // This answers each MKD, for the game folder and for "Sub" alike, so the transfer can go on
    // only by entering the folders that are there.
    script.Replies["MKD"] = "550 Folder exists";
    script.Existing["/F/Game/same.bin"] = std::string(100, 'o');
    // Two bytes against the three sent below, so this file differs in size and must be replaced.
    script.Existing["/F/Game/Sub/short.bin"] = "12";
    transfer::UploadChoices choices = Verifying();
    choices.Resume = true;
    ChoicesFixture f(script, choices);
    f.Open();
    EXPECT_EQ(f.Send("same.bin", Pattern(100, 1)), "");
    f.console->EnterFolder("Sub");
    EXPECT_EQ(f.Send("short.bin", "123"), "");
    EXPECT_EQ(f.Send("new.bin", "xyz"), "");
    f.console->LeaveFolder();

    const Lines expected = {"MKD Game",      "CWD Game", "PWD",
                            "SIZE same.bin",  // same size: no store
                            "MKD Sub",       "CWD Sub",  "SIZE short.bin"};
    const Lines lines = f.server.Lines();
    // Leaves out the five commands before "MKD Game" and takes the next seven, up to the SIZE of
    // short.bin. With "MKD Sub" straight after "SIZE same.bin", no store can have come between
    // them.
    const Lines opening(lines.begin() + 5, lines.begin() + 12);
    EXPECT_EQ(opening, expected);
    EXPECT_EQ(f.ui.skipped, Lines{"same.bin"});
    EXPECT_EQ(f.console->Progress().FilesSkipped(), 1);
    EXPECT_EQ(f.console->Progress().BytesSkipped(), 100);
    EXPECT_EQ(f.console->Progress().FilesSent(), 2);
    EXPECT_EQ(f.server.Files().at("/F/Game/same.bin"), std::string(100, 'o'));
    EXPECT_EQ(f.server.Files().at("/F/Game/Sub/short.bin"), "123");
    EXPECT_EQ(f.server.Files().at("/F/Game/Sub/new.bin"), "xyz");
    // The total counts skipped bytes as well: 100 for same.bin, then 3 each for short.bin and
    // new.bin.
    f.console->WrapUp(106);
    EXPECT_TRUE(f.console->Progress().WrappedUp());
}

TEST(UploadChoices, ResumeKeepsMkdsRefusalWhenTheFolderCannotBeEntered) {
    ScriptedFtpServer::Script script;
    script.Replies["MKD"] = "550 Permission denied";
    // The first CWD is for "/F" and the second for "Game", tried after its refused MKD. When that
    // fails too, the error must carry MKD's text, which holds the real cause, and not "No such
    // folder".
    script.FirstReplies["CWD"] = {"250 ok", "550 No such folder"};
    transfer::UploadChoices choices;
    choices.Resume = true;
    ChoicesFixture f(script, choices);
    EXPECT_EQ(ErrorOf([&] { f.Open(); }), "Permission denied\n(game folder \"Game\" in \"/F\")");
}

// A refused MKD does not tell whether the folder exists, so the transfer tries to enter it: if CWD
// succeeds, the refusal becomes GameFolderExists, otherwise MKD's own text is kept. Without Resume
// the opening ends there, which is why these two commands are the last ones.
TEST(UploadChoices, AnExistingGameFolderIsNamedWithoutResume) {
    ScriptedFtpServer::Script script;
    script.Replies["MKD"] = "550 Folder exists";
    transfer::UploadChoices choices;
    choices.NameExistingFolder = true;
    ChoicesFixture f(script, choices);
    EXPECT_THROW(f.Open(), transfer::GameFolderExists);
    const Lines lines = f.server.Lines();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{"MKD Game", "CWD Game"}));
    // A fresh server and transfer repeat the same opening, this time to read the text of the error
    // instead of its type.
    ChoicesFixture again(script, choices);
    EXPECT_EQ(ErrorOf([&] { again.Open(); }),
              "The game folder \"Game\" exists on the console already.");

    // A refusal for another reason stays the console's own text.
    script.FirstReplies["CWD"] = {"250 ok", "550 No such folder"};
    script.Replies["MKD"] = "550 Permission denied";
    ChoicesFixture g(script, choices);
    EXPECT_EQ(ErrorOf([&] { g.Open(); }), "Permission denied\n(game folder \"Game\" in \"/F\")");
}

// Without a pause, only a console that refuses the new folder's CWD is asked a second time.
TEST(UploadChoices, RefusedCwdIsTriedOnceMore) {
    struct Case {
        const char* name;
        std::deque<std::string> cwd;  // after the two of the opening
        bool retry;
        Lines expected;
        std::string error;
    };
    const std::array cases = {
        Case{"accepted at once", {}, true, {"MKD Sub", "CWD Sub"}, ""},
        Case{"refused once", {"550 Not yet"}, true, {"MKD Sub", "CWD Sub", "CWD Sub"}, ""},
        Case{"refused twice",
             {"550 Not yet", "550 Still not"},
             true,
             {"MKD Sub", "CWD Sub", "CWD Sub"},
             "Still not\n"},
        Case{"the window's steps do not retry",
             {"550 Not yet"},
             false,
             {"MKD Sub", "CWD Sub"},
             "Not yet\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Script script;
        // The opening uses up these two replies, for "/F" and "Game", so the replies of the case
        // meet the CWD of "Sub". Once they run out the server answers by itself, which lets the
        // second try succeed in "refused once".
        script.FirstReplies["CWD"] = {"250 ok", "250 ok"};
        for (const std::string& reply : c.cwd) script.FirstReplies["CWD"].push_back(reply);
        transfer::UploadChoices choices;
        choices.RetryRefusedFolder = c.retry;
        ChoicesFixture f(script, choices);
        f.Open();
        // After two refusals the error is that of the second, "Still not", because the last reply
        // is the one reported.
        EXPECT_EQ(ErrorOf([&] { f.console->EnterFolder("Sub"); }), c.error);
        // Only CWD is repeated, never MKD: the folder was made by the first command, and asking
        // for it again could be refused.
        EXPECT_EQ(f.After("PWD"), c.expected);
    }
}

}  // namespace
}  // namespace pelta::testing
