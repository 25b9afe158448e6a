// Whatever a user types as a matcher or a link arrives as, the engine answers or refuses and never
// crashes. Input: the first byte picks the matcher kind, the rest is split at the first newline
// into the matcher value and the link.
#include "routing/rule_set.h"
#include "routing/unwrap.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1)
        return 0;
    static constexpr char const* kinds[] = {"domain", "host", "prefix", "regex"};
    std::string_view const kind = kinds[data[0] % 4];
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);
    auto const newline = rest.find('\n');
    auto const value = rest.substr(0, newline);
    auto const url = newline == std::string_view::npos ? rest : rest.substr(newline + 1);

    auto const stored = routing::check_matcher(kind, value);
    auto const link = routing::parse_link(url);
    if (link) {
        // Unwrapping gives an http(s) link, or the link as given with a reason.
        auto const u = routing::unwrap(*link);
        bool const kept = u.link.href == link->href && u.link.host == link->host;
        if (u.link.text != link->text || (!u.stopped.empty() && !kept) ||
            u.steps.size() > routing::max_unwrap_depth ||
            (!u.steps.empty() && u.stopped.empty() &&
             (u.link.href != u.steps.back().url || (u.link.scheme != "http" && u.link.scheme != "https"))))
            __builtin_trap();
    }
    if (!stored || !link)
        return 0;
    // The stored form must read back as itself, and a rule built from it must decide.
    auto const again = routing::check_matcher(kind, *stored);
    if (!again || *again != *stored)
        __builtin_trap();
    nlohmann::json matchers = nlohmann::json::array({{{"type", kind}, {"value", *stored}}});
    auto set = routing::RuleSet::build({{1, "fuzz", "link", matchers.dump(), "App", true, 1}});
    (void)set.decide(*link, routing::Scope::All);
    return 0;
}
