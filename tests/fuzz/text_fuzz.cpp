// The text helpers every record and message goes through: whatever bytes come in, the escaped
// form is UTF-8 on one line without a control character, the lossy form is UTF-8 that keeps
// valid input as it was, and the UTF-8 checks agree with each other. Input: any bytes.
#include "core/text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Whether a UTF-8 text holds a character that moves or hides text on a terminal or in a log line.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        auto const next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) // C1
            return true;
        if (c == 0xE2 && next == 0x80 && i + 2 < text.size()) { // U+2028, U+2029
            auto const last = static_cast<unsigned char>(text[i + 2]);
            if (last == 0xA8 || last == 0xA9)
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    auto const invalid_at = core::first_invalid_utf8(bytes);
    bool const valid = core::is_valid_utf8(bytes);
    if (invalid_at > bytes.size() || valid != (invalid_at == bytes.size()))
        __builtin_trap();
    if (!core::is_valid_utf8(bytes.substr(0, invalid_at)))
        __builtin_trap();

    auto const escaped = core::escape_controls(bytes);
    if (!core::is_valid_utf8(escaped) || has_control(escaped))
        __builtin_trap();
    // Nothing to escape: nothing changes.
    if (valid && !has_control(bytes) && escaped != bytes)
        __builtin_trap();

    auto const lossy = core::utf8_lossy(bytes);
    if (!core::is_valid_utf8(lossy) || (valid && lossy != bytes))
        __builtin_trap();

    auto const decoded = core::percent_decode(bytes);
    if (decoded.size() > bytes.size())
        __builtin_trap();
    return 0;
}
