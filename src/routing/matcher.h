#pragma once

#include "core/result.h"
#include "routing/link.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

// What a rule's matcher means and whether a link (routing/link.h) meets it. No database and no GUI
// here.
namespace routing {

enum class MatcherKind { Domain, Host, Prefix, Regex };

std::optional<MatcherKind> matcher_kind(std::string_view name);
std::string_view kind_name(MatcherKind);

// A matcher value ready to use. `check_matcher` gives the text to store for what a user typed,
// or the reason it is refused; `compile` does the same for a stored value and keeps what
// matching needs.
struct Matcher {
    MatcherKind kind{MatcherKind::Domain};
    std::string value;       // normalised, as stored
    std::string host;        // domain/host: the name without port
    int port{-1};            // domain/host: -1 when the value names none
    std::string prefix_head; // prefix: the scheme and authority part, lower-case
    std::shared_ptr<icu::RegexPattern const> regex;
};

inline constexpr std::size_t max_matcher_length = 2048;

core::Result<Matcher> compile(MatcherKind, std::string_view value);
core::Result<std::string> check_matcher(std::string_view kind, std::string_view value);

enum class Outcome { NoMatch, Match, TimedOut };

// How long one regular expression may search one link, in ICU's match steps (about a
// millisecond each): a pattern that backtracks without end is cut off, not waited for.
inline constexpr int regex_time_limit = 200;

// `reason` gets a short account of why, for the user ("the link's host www.github.com is a subdomain of
// github.com").
Outcome matches(Matcher const&, Link const&, std::string* reason = nullptr);

// Searches `text` with a compiled pattern (with `whole`, the pattern must match all of it), cut
// off after regex_time_limit: ICU keeps its backtracking on the heap, so no input runs deep.
Outcome run_regex(icu::RegexPattern const&, std::string_view text, bool whole = false);

} // namespace routing
