#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelta::base {

// Text from outside (entry names, titles, server replies, file names) as it may be shown on a
// terminal or in the window: every control character (C0, DEL, C1) becomes \xNN, so no escape
// sequence from an image or a server ever reaches a terminal. JSON output keeps the exact text.

// Windows-1252 bytes (names, titles, replies) to printable UTF-8.
std::string PrintableCp1252(std::string_view bytes);
// UTF-8 text to printable UTF-8; bytes that are not valid UTF-8 become \xNN too.
std::string PrintableUtf8(std::string_view utf8);
// A message of ours that may quote outside text (a path, a name, a reply), as it is shown: the
// same escaping, but its own line breaks (LF) stay line breaks.
std::string PrintableMessage(std::string_view utf8);

// The first `limit` bytes of printable UTF-8 text (never cutting a character), marked as cut.
std::string Capped(std::string_view utf8, size_t limit);

}  // namespace pelta::base
