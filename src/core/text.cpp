/*
 * Checks, repairs and escapes UTF-8 text, and decodes percent escapes. Each UTF-8 pass walks the
 * bytes with next_sequence, which steps over one whole character or one broken run. All of them
 * therefore agree on where invalid input starts and ends.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

namespace core {
namespace {} // namespace

bool is_valid_utf8(std::string_view bytes) {
    return first_invalid_utf8(bytes) == bytes.size();
}

namespace {

// Where the sequence starting at `at` ends, and whether it is a whole character. ICU's decoder
// takes each maximal subpart of a broken sequence as one step, as WHATWG decoders do.
std::pair<std::size_t, bool> next_sequence(std::string_view bytes, std::size_t at) {
    auto const* s = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto i = static_cast<std::int64_t>(at);
    UChar32 c;
    U8_NEXT(s, i, static_cast<std::int64_t>(bytes.size()), c);
    // U8_NEXT advances i past the step and sets c negative when the bytes do not form a character.
    return {static_cast<std::size_t>(i), c >= 0};
}

} // namespace

std::size_t first_invalid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        auto const [end, whole] = next_sequence(bytes, at);
        if (!whole)
            return at;
        at = end;
    }
    return bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto const [end, whole] = next_sequence(bytes, at);
        // Each broken step becomes one replacement character, whatever its length.
        if (whole)
            out.append(bytes.substr(at, end - at));
        else
            out.append("\xEF\xBF\xBD");
        at = end;
    }
    return out;
}

std::string escape_controls(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    auto const byte = [&](unsigned char b) {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xF];
    };
    for (std::size_t at = 0; at < bytes.size();) {
        auto const [end, whole] = next_sequence(bytes, at);
        // Broken bytes are shown one by one as \xNN, so the output stays valid UTF-8 while still
        // showing the exact bytes.
        if (!whole) {
            for (std::size_t i = at; i < end; ++i)
                byte(static_cast<unsigned char>(bytes[i]));
        } else if (end - at == 1) {
            // For a one-byte character, newline, return and tab get their C escapes. Other C0
            // controls and DEL become \xNN (0x1B gives "\x1b"), and the rest is kept.
            auto const c = static_cast<unsigned char>(bytes[at]);
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F)
                byte(c);
            else
                out += static_cast<char>(c);
        } else {
            auto const* s = reinterpret_cast<std::uint8_t const*>(bytes.data());
            UChar32 c;
            U8_GET_UNSAFE(s, at, c);
            if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
                out += fmt::format("\\u{:04x}", c);
            else
                out.append(bytes.substr(at, end - at));
        }
        at = end;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must exist and be hex: "%41" gives "A", while "%4" at the end or "%zz" is
        // copied as is. The decoded bytes may have any value, including NUL or invalid UTF-8.
        if (in[i] == '%' && i + 2 < in.size()) {
            int const h = hex_digit(in[i + 1]), l = hex_digit(in[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

} // namespace core
