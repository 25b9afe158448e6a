#pragma once

#include "routing/matcher.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Mail, chat and search pages wrap a link in a redirect of their own; rules are meant for the
// link inside. Unwrapping reads the target from the wrapper's query, the way the wrapper's
// server reads it, and only ever gives an absolute http(s) link.
namespace routing {

struct Wrapper {
    std::string_view name;   // shown: "Outlook Safe Links"
    std::string_view domain; // the host, or any name under it when `subdomains`
    bool subdomains;
    std::string_view path; // exact; ending in '/' a prefix; empty for any path
    std::string_view param;
    std::string_view other_param; // a second name some of its links use; may be empty
};

std::span<Wrapper const> built_in_wrappers();

struct UnwrapStep {
    std::string by; // the wrapper's name
    std::string url;
};

struct Unwrapped {
    Link link; // what rules see and what is opened; `text` stays the link as it arrived
    std::vector<UnwrapStep> steps;
    // Why unwrapping stopped short; the link is then the one given, as it was.
    std::string stopped;
};

inline constexpr std::size_t max_unwrap_depth = 5;
// A wrapper's query beyond this is not read (a real one is a few hundred bytes).
inline constexpr std::size_t max_wrapper_query = 16 * 1024;

Unwrapped unwrap(Link link);

} // namespace routing
