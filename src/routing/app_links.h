#pragma once

#include "core/result.h"
#include "routing/link.h"
#include "routing/rule_set.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Web links that a native application has a link of its own for (a Zoom meeting, a Spotify
// track): the rule target "The application for this link" opens the application's form when the
// desktop has a handler for its scheme.
//
// An entry names the web links it takes by host and path, and the application's link as a
// template:
//   path  "/j/{id}"    each segment literal or one {name} (a whole, non-empty segment); a last
//                      {name*} takes one or more segments. The link's path must match whole.
//   link  "zoommtg://zoom.us/join?confno={id}[&pwd={pwd}]"
//                      {name} is a path part or else the link's query parameter of that name,
//                      {query} the link's whole query; a part in [ ] is left out when one of its
//                      values is missing, a value missing elsewhere means no conversion.
namespace routing {

struct AppLinkSpec {
    std::string name; // shown: "Zoom meeting"
    std::string host; // the host, or any name under it when `subdomains`
    bool subdomains{false};
    std::string path;
    std::string link;
};

std::span<AppLinkSpec const> built_in_app_links();

inline constexpr std::size_t max_user_app_links = 100;
inline constexpr std::size_t max_app_link_name = 100;
inline constexpr std::size_t max_app_link_template = 1024;
// A link whose query is longer is not converted (a real one is a few hundred bytes).
inline constexpr std::size_t max_app_link_query = 16 * 1024;

// The entry as it is matched (host as the URL parser gives it), or why it cannot be one.
core::Result<AppLinkSpec> check_app_link(AppLinkSpec);
// The preferences' list; entries that are not valid are left out, each with a warning.
std::vector<AppLinkSpec> read_app_links(nlohmann::json const&, Warn const& = {});

// Links of these schemes are already the application's own: they go to the scheme's handler as
// they are.
bool is_app_scheme_link(Link const&);

struct AppLink {
    std::string url;    // well formed, as a URL parser serialises it
    std::string scheme; // whose handler opens it
    std::string by;     // the entry's name, or the scheme for mailto: and tel:
};

// The application's own link for `link`: the user's entries first (they may replace a built-in
// one), then the built-in ones; the first entry that converts wins. Fails with why none did.
core::Result<AppLink> app_link(Link const& link, std::span<AppLinkSpec const> user = {});

} // namespace routing
