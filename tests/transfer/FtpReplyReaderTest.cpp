/*
 * Checks how a stream of received bytes is cut into FTP replies, with no socket involved. Bytes go
 * in through Feed in pieces of any size, and Next hands out one complete reply at a time, or
 * nothing until more has come. A table covers line endings, blanks and the ways a multi-line reply
 * ends; the other tests cover single-byte feeding and the limits on line length and line count.
 */
#include "transfer/FtpReplyReader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/Error.h"

namespace pelta::transfer {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> codes;               // every complete reply, in order
    std::vector<std::string> firstLines;  // lines of the first reply
    // Each line loses its first four characters and gains a line feed: "230-more" gives "more\n",
    // while "END" is too short and gives an empty line.
    std::string firstText;
};

TEST(FtpReplyReader, SplitsRepliesAsServersSendThem) {
    // In the short-line case MDTM, with four characters, does not end the reply, but END, with
    // three, does. A first line without a numeric code is still a reply, with code -1.
    const std::array cases = {
        Case{"one line, CR LF", "220 Ready\r\n", {220}, {"220 Ready"}, "Ready\n"},
        Case{"bare LF", "200 OK\n", {200}, {"200 OK"}, "OK\n"},
        Case{"blanks trimmed", "  230 Logged in \t\r\n", {230}, {"230 Logged in"}, "Logged in\n"},
        Case{"empty lines between replies skipped",
             "\r\n\r\n200 A\r\n\r\n  \r\n250 B\r\n",
             {200, 250},
             {"200 A"},
             "A\n"},
        Case{"multi-line ends at code and blank",
             "230-Welcome\r\n230-more\r\n 999 other\r\n230 done\r\n200 next\r\n",
             {230, 200},
             {"230-Welcome", "230-more", "999 other", "230 done"},
             "Welcome\nmore\nother\ndone\n"},
        Case{"multi-line ends at a short line",
             "211-Features\r\n MDTM\r\nEND\r\n",
             {211},
             {"211-Features", "MDTM", "END"},
             "Features\n\n\n"},
        Case{"multi-line: other code with blank does not end it",
             "220-a\r\n221 b\r\n220 c\r\n",
             {220},
             {"220-a", "221 b", "220 c"},
             "a\nb\nc\n"},
        Case{"incomplete reply waits", "230-Welcome\r\nstill going\r\n", {}, {}, ""},
        Case{"unfinished line waits", "220 Rea", {}, {}, ""},
        Case{"code not numeric", "abc hello\r\n", {-1}, {"abc hello"}, "hello\n"},
        Case{"code only", "500\r\n", {500}, {"500"}, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fed in two uneven halves: one recv() is never one reply.
        FtpReplyReader reader;
        // "220 Ready\r\n" has 11 bytes, so it is fed as "220" and then " Ready\r\n".
        reader.Feed(std::string_view(c.bytes).substr(0, c.bytes.size() / 3));
        reader.Feed(std::string_view(c.bytes).substr(c.bytes.size() / 3));
        std::vector<int> codes;
        std::vector<FtpReply> replies;
        while (auto reply = reader.Next()) {
            codes.push_back(reply->Code);
            replies.push_back(*reply);
        }
        EXPECT_EQ(codes, c.codes);
        // The waiting cases yield no reply, and front() needs at least one.
        if (!replies.empty()) {
            EXPECT_EQ(replies.front().Lines, c.firstLines);
            EXPECT_EQ(replies.front().Text(), c.firstText);
        }
    }
}

TEST(FtpReplyReader, ByteByByteFeedGivesTheSameReply) {
    FtpReplyReader reader;
    const std::string bytes = "257-\"/a b\"\r\n257 is current\r\n";
    for (char c : bytes) {
        // Asked before each byte goes in, so only the last line feed may complete the reply. The
        // first line feed must not, as a hyphen follows that line's code.
        EXPECT_FALSE(reader.Next().has_value());
        reader.Feed(std::string_view(&c, 1));
    }
    const auto reply = reader.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Code, 257);
    EXPECT_EQ(reply->Lines.size(), 2u);
}

TEST(FtpReplyReader, OverLongLineIsSplitNotRefused) {
    FtpReplyReader reader;
    const std::string line = "200 " + std::string(FtpReplyReader::kMaxLineLength + 100, 'x');
    reader.Feed(line + "\r\n250 next\r\n");
    const auto first = reader.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Code, 200);
    ASSERT_EQ(first->Lines.size(), 1u);
    EXPECT_EQ(first->Lines[0].size(), FtpReplyReader::kMaxLineLength);
    // The rest of the long line comes as a line of its own (no code: a reply of its own).
    const auto rest = reader.Next();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->Lines[0], std::string(104, 'x'));
    const auto next = reader.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Code, 250);
}

TEST(FtpReplyReader, EndlessMultiLineReplyIsCut) {
    FtpReplyReader reader(50);
    std::string bytes = "220-hello\r\n";
    // "more" has four characters, so it does not end the reply as a shorter line would. The 61
    // lines pass the limit of 50, and the error comes from Next, not from Feed.
    for (int i = 0; i < 60; ++i) bytes += "more\r\n";
    reader.Feed(bytes);
    EXPECT_THROW(reader.Next(), Error);
}

}  // namespace
}  // namespace pelta::transfer
