#include "core/text.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace text {
namespace {

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    return first_invalid_utf8(bytes) == bytes.size();
}

std::size_t first_invalid_utf8(std::string_view bytes) {
    auto const* s = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto const length = static_cast<std::int64_t>(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        auto const start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return static_cast<std::size_t>(start);
    }
    return bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
    // ICU's decoder replaces each maximal subpart of a broken sequence, as WHATWG decoders do.
    auto const* s = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto const length = static_cast<std::int64_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        auto const start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int const h = hex(in[i + 1]), l = hex(in[i + 2]);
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

} // namespace text
