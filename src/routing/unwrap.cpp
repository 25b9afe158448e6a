/*
 * Unwraps redirect links by reading their target from a query parameter, the way each wrapper's
 * server does. `step` matches one link against the built-in table, then the user's table. It then
 * pulls out the parameter, form-decodes it and parses it as an http(s) link. `unwrap` repeats
 * `step` until no wrapper matches, one fails or the depth limit is hit. User wrappers pass through
 * `check_wrapper`, which puts host and path in the parser's form so they compare like parsed
 * links; `read_wrappers` applies it to stored JSON, and `UserWrappers` turns the results into a
 * table of views into its own strings.
 */
#include "routing/unwrap.h"

#include "core/text.h"
#include "routing/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace routing {
namespace {

// The first matching row wins, and this table is searched before the user's, so row order decides
// which name a link is reported under. When `param` is absent, `other_param` is tried as a
// fallback, as in the Google rows with "q" then "url".
constexpr std::array wrappers{
    Wrapper{"Outlook Safe Links", "safelinks.protection.outlook.com", true, "", "url", ""},
    Wrapper{"Teams Safe Links", "statics.teams.cdn.office.net", false, "/evergreen-assets/safelinks/", "url",
            ""},
    Wrapper{"Google", "google.com", false, "/url", "q", "url"},
    Wrapper{"Google", "www.google.com", false, "/url", "q", "url"},
    Wrapper{"Facebook", "l.facebook.com", false, "/l.php", "u", ""},
    Wrapper{"Facebook", "lm.facebook.com", false, "/l.php", "u", ""},
    Wrapper{"Messenger", "l.messenger.com", false, "/l.php", "u", ""},
    Wrapper{"Instagram", "l.instagram.com", false, "/", "u", ""},
    Wrapper{"Slack", "slack-redir.net", false, "/link", "url", ""},
    Wrapper{"LinkedIn", "linkedin.com", true, "/safety/go", "url", ""},
    Wrapper{"YouTube", "youtube.com", true, "/redirect", "q", ""},
    Wrapper{"DuckDuckGo", "duckduckgo.com", true, "/l/", "uddg", ""},
    Wrapper{"Steam link filter", "steamcommunity.com", false, "/linkfilter/", "url", "u"},
    Wrapper{"Reddit", "out.reddit.com", false, "", "url", ""},
    Wrapper{"VK", "vk.com", true, "/away.php", "to", ""},
    Wrapper{"Tumblr", "t.umblr.com", false, "/redirect", "z", ""},
};

bool host_matches(Wrapper const& w, std::string_view host) {
    if (host == w.domain)
        return true;
    return w.subdomains && host.size() > w.domain.size() && host.ends_with(w.domain) &&
           host[host.size() - w.domain.size() - 1] == '.';
}

// A path ending in '/' is a prefix and also matches itself without the slash: "/l/" matches
// "/l/abc" and "/l".
bool path_matches(Wrapper const& w, std::string_view path) {
    if (w.path.empty())
        return true;
    if (w.path.ends_with('/'))
        return path.starts_with(w.path) || path == w.path.substr(0, w.path.size() - 1);
    return path == w.path;
}

// application/x-www-form-urlencoded: '+' is a space, %XX a byte. A broken escape is an error
// here: the value is a link that would be opened, and guessing at it could open another one.
core::Result<std::string> form_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    // "a+b%2F" decodes to "a b/"; a '%' without two hex digits after it, even at the end, fails
    // the whole value.
    for (std::size_t i = 0; i < in.size(); ++i) {
        char const c = in[i];
        if (c == '+')
            out += ' ';
        else if (c != '%')
            out += c;
        else if (i + 2 < in.size() && core::hex_digit(in[i + 1]) >= 0 && core::hex_digit(in[i + 2]) >= 0) {
            out += char(core::hex_digit(in[i + 1]) * 16 + core::hex_digit(in[i + 2]));
            i += 2;
        } else
            return core::error(fmt::format("an invalid percent escape \u201c{}\u201d",
                                           core::escape_controls(in.substr(i, 3))));
    }
    return out;
}

// The raw value of the first `name=` in the query.
std::optional<std::string_view> param(std::string_view query, std::string_view name) {
    // Names are compared raw, not decoded, and only the first pair with the name counts. A pair
    // without '=' gives an empty value, which `step` treats as missing.
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        auto const eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Cuts messages to 200 characters, adds an ellipsis when cut, and escapes control characters so a
// hostile link cannot break the shown text.
std::string shown(std::string_view s) {
    constexpr std::size_t length = 200;
    return core::escape_controls(s.substr(0, length)) + (s.size() > length ? "\u2026" : "");
}

// `by` is the matched wrapper; `target` is either the inner link or why it could not be read.
struct Step {
    Wrapper const* by{nullptr};
    core::Result<Link> target;
};

// Gives the path as the parser stores it, with "/" for an empty segment list. `check_wrapper` uses
// it to encode a user's path the same way a matched link's path is encoded.
std::string path_of(url::Url const& u) {
    if (u.opaque_path)
        return u.opaque;
    std::string path;
    for (auto const& segment : u.path)
        path += "/" + segment;
    return path.empty() ? "/" : path;
}

// One wrapper's target. nullopt: not a wrapper.
std::optional<Step> step(Link const& link, std::span<Wrapper const> user) {
    if (link.scheme != "http" && link.scheme != "https")
        return std::nullopt;
    // An http(s) link's path always starts with '/'.
    auto const path = link.path();
    auto const matches = [&](Wrapper const& w) {
        return host_matches(w, link.host) && path_matches(w, path);
    };
    Wrapper const* w = nullptr;
    if (auto built_in = std::ranges::find_if(wrappers, matches); built_in != wrappers.end())
        w = &*built_in;
    else if (auto own = std::ranges::find_if(user, matches); own != user.end())
        w = &*own;
    else
        return std::nullopt;
    // A placeholder only: every return below sets `target` first.
    Step s{w, core::error("")};
    auto const query = link.query().value_or("");
    // The cap is applied before any parsing, so a huge query costs one length check.
    if (query.size() > max_wrapper_query) {
        s.target = core::error(fmt::format("has a query longer than {} KiB", max_wrapper_query / 1024));
        return s;
    }
    auto raw = param(query, w->param);
    // The fallback name is tried only when the first is absent. A first name present but empty
    // still gives the error below.
    if (!raw && !w->other_param.empty())
        raw = param(query, w->other_param);
    if (!raw || raw->empty()) {
        s.target = core::error(fmt::format("has no \u201c{}\u201d parameter", w->param));
        return s;
    }
    auto decoded = form_decode(*raw);
    if (!decoded) {
        s.target = core::error(fmt::format("has {} in its target", decoded.error()));
        return s;
    }
    auto target = url::parse(*decoded);
    if (!target) {
        s.target = core::error(fmt::format("has a target that is not a link: {}", target.error()));
        return s;
    }
    // Targets of any other scheme are refused, so unwrapping only ever yields an http(s) link.
    if (target->scheme != "http" && target->scheme != "https") {
        s.target = core::error(
            fmt::format("has a target \u201c{}\u201d that is not an http or https link", shown(*decoded)));
        return s;
    }
    s.target = link_of(*decoded, *target);
    return s;
}

} // namespace

std::span<Wrapper const> built_in_wrappers() {
    return wrappers;
}

core::Result<WrapperSpec> check_wrapper(WrapperSpec w) {
    // Strips spaces, tabs and line breaks from both ends; a value of only those becomes empty.
    auto const trim = [](std::string& s) {
        auto const first = s.find_first_not_of(" \t\n\r");
        s = first == std::string::npos ? std::string()
                                       : s.substr(first, s.find_last_not_of(" \t\n\r") - first + 1);
    };
    trim(w.name);
    trim(w.host);
    trim(w.path);
    trim(w.param);
    if (w.host.empty())
        return core::error("a wrapper needs the host its links are on");
    if (w.host.size() > 253)
        return core::error("the host is longer than 253 characters");
    // As the URL parser reads the host of a link, so that the links it means are found.
    auto host = parse_link("https://" + w.host + "/");
    if (!host || host->host.empty() || host->port != 443 || host->href != "https://" + host->host + "/")
        return core::error(fmt::format("\u201c{}\u201d is not a host name", shown(w.host)));
    // The parser's form of the host is stored, so it compares equal to hosts of parsed links.
    w.host = host->host;
    if (w.name.size() > max_wrapper_name)
        return core::error(fmt::format("the name is longer than {} characters", max_wrapper_name));
    if (std::ranges::any_of(w.name, [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
        return core::error("the name has control characters");
    // An empty name falls back to the host after the name checks, so those checks apply only to a
    // name the user gave.
    if (w.name.empty())
        w.name = w.host;
    if (w.path.size() > max_wrapper_path)
        return core::error(fmt::format("the path is longer than {} characters", max_wrapper_path));
    if (!w.path.empty()) {
        if (!w.path.starts_with('/') || w.path.find_first_of("?#\\") != std::string::npos)
            return core::error(
                "the path begins with \u201c/\u201d and has no \u201c?\u201d, \u201c#\u201d or "
                "backslash");
        // Compared with the path as a browser encodes it.
        auto const link = url::parse("https://host" + w.path);
        if (!link)
            return core::error(fmt::format("the path is not valid: {}", link.error()));
        auto encoded = path_of(*link);
        // Keeps a prefix path a prefix after encoding, since `path_matches` reads a trailing '/'
        // as "prefix".
        if (w.path.ends_with('/') && !encoded.ends_with('/'))
            encoded += '/';
        w.path = std::move(encoded);
    }
    if (w.param.empty())
        return core::error("a wrapper needs the name of the parameter that holds the link");
    if (w.param.size() > max_wrapper_param)
        return core::error(fmt::format("the parameter name is longer than {} characters", max_wrapper_param));
    // `param` splits on '&' and '=' and never decodes names, so a name holding those, '%', '+' or
    // a blank could never match a link.
    if (std::ranges::any_of(w.param, [](char c) {
            return (unsigned char)c <= 0x20 || c == 0x7f || c == '&' || c == '=' || c == '#' || c == '%' ||
                   c == '+';
        }))
        return core::error("the parameter name has a blank, a control character or one of & = # % +");
    return w;
}

std::vector<WrapperSpec> read_wrappers(nlohmann::json const& stored, Warn const& warn) {
    std::vector<WrapperSpec> out;
    auto const say = [&](std::string const& why) {
        if (warn)
            warn(why);
    };
    // Null means nothing was stored and is not warned about; any other non-list is.
    if (stored.is_null())
        return out;
    if (!stored.is_array()) {
        say("the stored wrappers are not a list; none are used");
        return out;
    }
    for (auto const& entry : stored) {
        // The cap counts accepted entries only, so rejected ones do not use up the 100.
        if (out.size() == max_user_wrappers) {
            say(fmt::format("only the first {} wrappers are used", max_user_wrappers));
            break;
        }
        // Missing keys, non-string values and non-object entries all read as empty; an empty host
        // then fails `check_wrapper` with a warning.
        auto const text = [&](char const* key) {
            auto const it = entry.is_object() ? entry.find(key) : entry.end();
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        bool subdomains = false;
        if (entry.is_object())
            if (auto it = entry.find("subdomains"); it != entry.end() && it->is_boolean())
                subdomains = it->get<bool>();
        auto checked = check_wrapper({text("name"), text("host"), subdomains, text("path"), text("param")});
        if (!checked) {
            say(fmt::format("the wrapper \u201c{}\u201d is left out: {}", shown(text("name")),
                            checked.error()));
            continue;
        }
        out.push_back(std::move(*checked));
    }
    return out;
}

// The table's views point into `m_specs`' strings, which is why copying is deleted. `other_param`
// is always empty for user wrappers.
UserWrappers::UserWrappers(std::vector<WrapperSpec> specs) : m_specs(std::move(specs)) {
    m_table.reserve(m_specs.size());
    for (auto const& s : m_specs)
        m_table.push_back({s.name, s.host, s.subdomains, s.path, s.param, {}});
}

Unwrapped unwrap(Link link, std::span<Wrapper const> user) {
    Unwrapped out;
    Link current = link;
    // A wrapper pointing at itself ends in one without a target or at the depth limit.
    while (auto s = step(current, user)) {
        auto const name = std::string(s->by->name);
        if (!s->target) {
            out.stopped = fmt::format("the {} link {}", name, s->target.error());
            break;
        }
        // Checked before pushing, so at most `max_unwrap_depth` steps are recorded; a sixth
        // wrapper stops the loop with a message.
        if (out.steps.size() == max_unwrap_depth) {
            out.stopped = fmt::format("the link is wrapped more than {} times", max_unwrap_depth);
            break;
        }
        out.steps.push_back({name, s->target->href});
        current = std::move(*s->target);
    }
    // Only a fully unwrapped link replaces the given one. When unwrapping stops short, the
    // original is kept, while `steps` still lists the steps that succeeded.
    if (out.stopped.empty() && !out.steps.empty()) {
        // The result keeps the text the link arrived as, not the inner link's text.
        current.text = std::move(link.text);
        out.link = std::move(current);
    } else
        out.link = std::move(link);
    return out;
}

} // namespace routing
