// Whatever the window-state file holds, reading it gives a table or a refusal, never a crash; and
// a table that was read writes out as text that reads back as the same table.
// Input: the file's text.
#include "facilities/window_state.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const table = facilities::parse_window_states(text);
    if (!table)
        return 0;
    auto const written = facilities::serialize_window_states(*table);
    auto const again = facilities::parse_window_states(written);
    if (!again || *again != *table)
        std::abort();
    return 0;
}
