// Whatever the window-state file holds, reading it gives a table or a refusal, never a crash; and
// a table that was read writes out as text that reads back as the same table.
// Input: the file's text.
#include "services/window_state.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const table = services::parse_window_states(text);
    if (!table)
        return 0;
    auto const written = services::serialize_window_states(*table);
    auto const again = services::parse_window_states(written);
    if (!again || *again != *table)
        std::abort();
    return 0;
}
