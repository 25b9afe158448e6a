#pragma once

#include "routing/link.h"

#include <string>
#include <string_view>
#include <vector>

// Parameters that only tell a site or an advertiser where a click came from. Removing them
// changes nothing a page shows, so it happens before rules see the link and before it opens.
namespace routing {

struct Cleaned {
    Link link;                        // `href` without the parameters; `text` as it was
    std::vector<std::string> removed; // each parameter taken out, by name, in the link's order
};

// A parameter name the built-in table removes on `host` (a link's host, as Link holds it).
bool is_tracking_parameter(std::string_view name, std::string_view host);

// Only http(s) links are cleaned; the host, path, fragment and the order of the parameters that
// stay are kept as they were, each byte of them.
Cleaned clean(Link link);

// "utm_source, fbclid", as the tester, --which and the log name them.
std::string join_names(std::vector<std::string> const&);

} // namespace routing
