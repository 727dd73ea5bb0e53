/*
 * Cuts received bytes into lines and groups those into replies, however the bytes were split
 * between calls. Feed keeps an unfinished line in m_partial and queues finished ones through
 * TakeLine; Next drains that queue into m_current. Both keep their state between calls, so a reply
 * may be completed by a later Feed.
 */
#include "transfer/FtpReplyReader.h"

#include <fmt/core.h>

#include "base/Error.h"

namespace pelta::transfer {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Only the first three characters count: "220-Hi" builds 2, 22, then 220.
int CodeOf(std::string_view line) {
    if (line.size() < 3) return -1;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

std::string FtpReply::Text() const {
    std::string text;
    for (const std::string& line : Lines) {
        // The size check matters because append throws when its start lies past the end; "226"
        // adds just the line break.
        if (line.size() > 4) text.append(line, 4, std::string::npos);
        text += '\n';
    }
    return text;
}

void FtpReplyReader::TakeLine(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = Trim(raw);
    if (!line.empty()) m_lines.emplace_back(line);
}

void FtpReplyReader::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t lf = bytes.find('\n');
        const size_t room = kMaxLineLength - m_partial.size();
        // m_partial is shorter than the limit at the start of each pass, so room is at least 1 and
        // the loop moves on.
        if (lf != std::string_view::npos && lf <= room) {
            m_partial.append(bytes.substr(0, lf));
            TakeLine(m_partial);
            m_partial.clear();
            bytes.remove_prefix(lf + 1);
        } else if (bytes.size() < room) {
            m_partial.append(bytes);
            return;
        } else {
            // An over-long line is taken as several lines rather than refused.
            m_partial.append(bytes.substr(0, room));
            bytes.remove_prefix(room);
            TakeLine(m_partial);
            m_partial.clear();
        }
    }
}

std::optional<FtpReply> FtpReplyReader::Next() {
    while (!m_lines.empty()) {
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        if (!m_inMultiLine) {
            m_current = FtpReply{};
            m_current.Code = CodeOf(line);
            m_inMultiLine = line.size() >= 4 && line[3] == '-';
            m_current.Lines.push_back(std::move(line));
            if (!m_inMultiLine) return std::move(m_current);
            continue;
        }
        const std::string_view first = m_current.Lines.front();
        // Worked out before the push below, which may move the string that first points into.
        // Trimming turns a closing "230 " into "230", so a short line has to end the reply too.
        const bool last =
            line.size() < 4 || (line.compare(0, 3, first.substr(0, 3)) == 0 && line[3] == ' ');
        m_current.Lines.push_back(std::move(line));
        if (last) {
            m_inMultiLine = false;
            return std::move(m_current);
        }
        // With a cap of 1000, the 1000th line may still close the reply; otherwise the state is
        // reset and the next queued line opens a new one.
        if (m_current.Lines.size() >= m_maxLines) {
            m_inMultiLine = false;
            m_current = FtpReply{};
            throw Error(fmt::format("The console's reply runs past {} lines.", m_maxLines));
        }
    }
    return std::nullopt;
}

void FtpReplyReader::Clear() {
    m_partial.clear();
    m_lines.clear();
    m_current = FtpReply{};
    m_inMultiLine = false;
}

}  // namespace pelta::transfer
