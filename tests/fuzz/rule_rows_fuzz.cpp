// Rules as any SQLite client can leave them in the table: whatever the stored matchers text, the
// rule set is built (a rule it cannot read is skipped with a warning) and decides on a link.
// Input: the first byte sets the rows' flags, the rest is split at the first newline into the
// matchers text (shared by three rows in different orders) and the link.
#include "routing/rule_set.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1)
        return 0;
    auto const flags = data[0];
    std::string_view rest(reinterpret_cast<char const*>(data + 1), size - 1);
    auto const newline = rest.find('\n');
    std::string const matchers(rest.substr(0, newline));
    auto const url = newline == std::string_view::npos ? std::string_view("https://example.com/")
                                                       : rest.substr(newline + 1);

    std::vector<routing::StoredRule> rows = {
        {3, "third", "link", matchers, "C", (flags & 1) != 0, std::nullopt},
        {1, "first", (flags & 2) ? "file" : "link", matchers, "A", true, 2},
        {2, "second", "link", matchers, "B", true,
         (flags & 4) ? std::optional<std::int64_t>(-1) : std::nullopt},
        {4, "plain", "link", R"([{"type":"domain","value":"example.com"}])", "D", true, 5},
    };
    std::size_t warnings = 0;
    auto const set = routing::RuleSet::build(rows, [&](std::string const& why) {
        if (why.empty())
            __builtin_trap();
        ++warnings;
    });
    if (set.size() > rows.size())
        __builtin_trap();
    auto const link = routing::parse_link(url);
    if (!link)
        return 0;
    auto const all = set.decide(*link, routing::Scope::All, [](std::string const&) {});
    auto const winner = set.decide(*link, routing::Scope::Winner, [](std::string const&) {});
    // The winner is the first of all matches; a rule that is off or for files never matches.
    if (all.empty() != winner.empty() || (!all.empty() && all.front().rule != winner.front().rule))
        __builtin_trap();
    for (auto const& match : all)
        if (match.rule->name == "first" && (flags & 2))
            __builtin_trap();
        else if (match.rule->name == "third" && !(flags & 1))
            __builtin_trap();
    return 0;
}
