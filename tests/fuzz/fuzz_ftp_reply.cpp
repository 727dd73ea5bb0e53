// The reply reader over arbitrary bytes from a server, fed in pieces of varying size. It may
// refuse a reply that runs past its line cap (pelta::Error) but never crash, and every reply it
// hands out must respect its bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/Error.h"
#include "transfer/FtpReplyReader.h"

using namespace pelta;
using transfer::FtpReplyReader;

namespace {

void Check(const transfer::FtpReply& reply, size_t maxLines) {
    if (reply.Lines.empty() || reply.Lines.size() > maxLines) std::abort();
    if (reply.Code < -1 || reply.Code > 999) std::abort();
    for (const std::string& line : reply.Lines) {
        if (line.empty() || line.size() > FtpReplyReader::kMaxLineLength) std::abort();
        if (line.find('\n') != std::string::npos) std::abort();
        if (line.front() == ' ' || line.back() == ' ') std::abort();
    }
    (void)reply.Text();
}

}  // namespace

// Input: one byte choosing the line cap and the piece size, then the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t maxLines = 2 + (data[0] & 0x0F);  // a multi-line reply needs two
    const size_t piece = 1 + (data[0] >> 4) * 97;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    FtpReplyReader reader(maxLines);
    while (true) {
        const std::string_view chunk = bytes.substr(0, piece);
        bytes.remove_prefix(chunk.size());
        reader.Feed(chunk);
        try {
            while (auto reply = reader.Next()) Check(*reply, maxLines);
        } catch (const Error&) {
            // A reply past the cap: the client ends the session with this error.
        }
        if (bytes.empty()) break;
    }
    reader.Clear();
    if (reader.Next()) std::abort();  // nothing survives a new connection
    return 0;
}
