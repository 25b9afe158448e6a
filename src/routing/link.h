#pragma once

#include "core/result.h"
#include "routing/url.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// How a link is read for matching, and host names as matching compares them. No database and no
// GUI here.
namespace routing {

// A link taken apart for matching, as a browser reads it (routing/url.h).
struct Link {
    std::string text;   // as it arrived
    std::string href;   // as a browser serialises it: what prefixes and patterns see, and what is opened
    std::string scheme; // lower-case
    // ASCII, lower-case, without a trailing dot; IPv4 dotted, IPv6 compressed in brackets; empty
    // for mailto:, file:///, data:
    std::string host;
    int port{-1}; // the explicit port, else the scheme's usual one, else -1
    // Where the scheme and authority end in `href`: prefixes compare that part without case.
    std::size_t authority_end{0};

    // Read from `href`: the path of a link with an authority (no opaque path), and the query
    // without its '?' (nullopt when there is none).
    std::string_view path() const;
    std::optional<std::string_view> query() const;
};

// Fails with a text a user can read (the parser's reason) when a browser would refuse `text`.
core::Result<Link> parse_link(std::string_view text);
// The same from a link already parsed, so callers that checked the parse need not repeat it.
Link link_of(std::string_view text, url::Url const& parsed);

// A host name as matching compares it: ASCII (an internationalised name in its punycode form, an
// IPv4 address in dotted decimal), lower-case, without a trailing dot. Fails for anything that
// cannot be a host name.
core::Result<std::string> normalise_host(std::string_view host);

} // namespace routing
