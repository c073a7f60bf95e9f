// Outside text as it may appear in a log line.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace common {

// Outside text as one piece of a log line: LF, CR and TAB become "\n", "\r" and "\t", every other
// control (C0, DEL, the C1 range U+0080 to U+009F, ESC among them), the line and paragraph separators
// U+2028 and U+2029 and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) become "\u{hex}", and invalid UTF-8 becomes U+FFFD, so no event spans two lines, reorders
// in an editor, or reaches a terminal as a control. Printable text is appended as it stands. The same
// escaping serves any outside text written to the terminal.
void append_for_log_line(std::string& out, std::string_view text);

// A JSON frame's text with the value of every member named in `masked_keys` replaced by "***" (also
// in text that is not valid JSON; escaped key names are decoded first), then cut to at most 256 bytes
// on a character boundary.
std::string frame_for_log(std::string_view text, std::span<const std::string_view> masked_keys);

}  // namespace common
