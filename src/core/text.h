#pragma once

#include <string>
#include <string_view>

namespace core {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The offset of the first invalid sequence, or the size when there is none.
std::size_t first_invalid_utf8(std::string_view bytes);

// The text on one line that shows every character: control characters (C0 with tab and line
// breaks, DEL, C1, the line and paragraph separators) become \n, \r, \t, \xHH or \uHHHH, and a
// byte that is not part of a UTF-8 character becomes \xHH. Everything else, backslashes
// included, stays as it is.
std::string escape_controls(std::string_view bytes);

// The value of a hexadecimal digit, or -1.
int hex_digit(char c);

// Percent-decodes bytes; malformed escapes stay as written.
std::string percent_decode(std::string_view);

} // namespace core
