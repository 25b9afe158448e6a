// A link in any bytes: the URL parser answers or refuses and never crashes; what it writes is
// ASCII with no control character, and reads back as itself (a browser's serialisation is
// stable, so the link opened is the link the rule was chosen for).
#include "routing/link.h"
#include "routing/url.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const parsed = routing::url::parse(text);
    auto const link = routing::parse_link(text);
    if (bool(parsed) != bool(link))
        __builtin_trap();
    if (!parsed)
        return 0;
    auto const href = parsed->href();
    if (link->href != href || link->authority_end > href.size())
        __builtin_trap();
    for (unsigned char c : href)
        if (c < 0x20 || c >= 0x7f)
            __builtin_trap();
    auto const again = routing::url::parse(href);
    if (!again || again->href() != href)
        __builtin_trap();
    // A host, read again on its own, is itself.
    if (parsed->host && parsed->host->kind != routing::url::HostKind::Empty) {
        auto const host = routing::url::parse_host(parsed->host->text, parsed->special());
        if (!host || host->text != parsed->host->text)
            __builtin_trap();
    }
    return 0;
}
