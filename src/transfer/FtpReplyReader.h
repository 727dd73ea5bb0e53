#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelta::transfer {

// One reply of an FTP server: its code and its lines as received (trimmed).
struct FtpReply {
    int Code = 0;  // the number in the first three characters; -1 when they are not digits
    std::vector<std::string> Lines;

    // Each line from its fifth character on, each followed by a line break: the text the user
    // reads when the reply is refused.
    std::string Text() const;
};

// Turns the bytes of the command connection into replies. Lines end at LF (a CR before it is
// dropped), are trimmed of blanks and, when longer than kMaxLineLength, split; empty lines are
// skipped. A first line whose fourth character is '-' opens a multi-line reply, which ends at
// the first later line starting with the same three characters and a blank, or at a line
// shorter than four characters.
class FtpReplyReader {
public:
    static constexpr size_t kMaxLineLength = 16384;
    static constexpr size_t kDefaultMaxLines = 1000;

    explicit FtpReplyReader(size_t maxLinesPerReply = kDefaultMaxLines)
        : m_maxLines(maxLinesPerReply) {}

    void Feed(std::string_view bytes);
    // The next complete reply, if the bytes fed so far hold one.
    // Throws pelta::Error when a reply runs past the line cap.
    std::optional<FtpReply> Next();
    // Forgets everything fed so far (a new connection).
    void Clear();

private:
    void TakeLine(std::string_view raw);

    size_t m_maxLines;
    std::string m_partial;
    std::deque<std::string> m_lines;
    FtpReply m_current;
    bool m_inMultiLine = false;
};

}  // namespace pelta::transfer
