/*
 * Decides which permission grants let a caller run a command. If any denial's context matches the
 * caller, the call is refused outright. Otherwise every allowed grant whose context and window or
 * webview pattern match is returned.
 */
#include "bridge/acl.h"

#include <fnmatch.h>

namespace bridge {

bool glob_match(std::string_view pattern, std::string_view text) {
    // fnmatch with no flags lets * and ? match "/" as well, so a single pattern can span a whole
    // URL or label.
    return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

namespace {

bool context_matches(GrantContext const& context, PermissionCaller const& caller) {
    if (context.origin != caller.origin)
        return false;
    // Local contexts ignore URLs; remote ones need a pattern that matches the page address.
    if (context.origin == Origin::Local)
        return true;
    for (auto const& url : context.remote_urls)
        if (glob_match(url, caller.url))
            return true;
    return false;
}

bool grant_matches(Grant const& grant, PermissionCaller const& caller) {
    if (!context_matches(grant.context, caller))
        return false;
    for (auto const& w : grant.webviews)
        if (glob_match(w, caller.webview_label))
            return true;
    for (auto const& w : grant.windows)
        if (glob_match(w, caller.window_label))
            return true;
    return false;
}

} // namespace

std::vector<Grant const*> check_permission(PermissionTable const& table, std::string_view command,
                                           PermissionCaller const& caller) {
    std::string const name(command);
    // Denials are checked by context alone, whatever their window or webview patterns say.
    if (auto it = table.denied.find(name); it != table.denied.end())
        for (auto const& g : it->second)
            if (context_matches(g.context, caller))
                return {};
    std::vector<Grant const*> kept;
    if (auto it = table.allowed.find(name); it != table.allowed.end())
        for (auto const& g : it->second)
            if (grant_matches(g, caller))
                kept.push_back(&g);
    return kept;
}

} // namespace bridge
