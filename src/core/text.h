#pragma once

#include <string>
#include <string_view>

namespace text {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The offset of the first invalid sequence, or the size when there is none.
std::size_t first_invalid_utf8(std::string_view bytes);

// Percent-decodes bytes; malformed escapes stay as written.
std::string percent_decode(std::string_view);

} // namespace text
