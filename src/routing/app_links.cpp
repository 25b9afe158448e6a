/*
 * Turns https web links into an application's own link (such as zoommtg: or spotify:) through
 * entries that each pair a host, a path pattern and a link template. Entries the user stored are
 * trimmed and checked by check_app_link when read; at conversion the pattern and template are
 * parsed again, the link's path is matched into values already percent-encoded for the template,
 * the template is rendered, and the result must parse back to the same text with the template's
 * scheme. app_link tries the user's entries before the built-in ones: the first conversion that
 * succeeds wins, otherwise the first entry's error is reported. mailto and tel links pass through
 * unchanged.
 */
#include "routing/app_links.h"

#include "core/text.h"
#include "routing/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>

namespace routing {
namespace {

// Slack's scheme names a channel by team and channel id; a link that does not carry the team id
// (most archive links name the workspace only) is not converted.
std::vector<AppLinkSpec> const built_in{
    {"Zoom meeting", "zoom.us", true, "/j/{id}", "zoommtg://zoom.us/join?confno={id}[&pwd={pwd}]"},
    {"Teams", "teams.microsoft.com", false, "/l/{rest*}", "msteams:/l/{rest}[?{query}]"},
    {"Slack", "app.slack.com", false, "/client/{team}/{channel}", "slack://channel?team={team}&id={channel}"},
    {"Slack", "slack.com", true, "/archives/{channel}", "slack://channel?team={team}&id={channel}"},
    {"Slack", "slack.com", true, "/archives/{channel}/{message}", "slack://channel?team={team}&id={channel}"},
    {"Spotify", "open.spotify.com", false, "/track/{id}", "spotify:track:{id}"},
    {"Spotify", "open.spotify.com", false, "/album/{id}", "spotify:album:{id}"},
    {"Spotify", "open.spotify.com", false, "/artist/{id}", "spotify:artist:{id}"},
    {"Spotify", "open.spotify.com", false, "/playlist/{id}", "spotify:playlist:{id}"},
    {"Spotify", "open.spotify.com", false, "/show/{id}", "spotify:show:{id}"},
    {"Spotify", "open.spotify.com", false, "/episode/{id}", "spotify:episode:{id}"},
};

// The longest link a conversion gives; what arrives is bounded by the query limit and the path.
constexpr std::size_t max_converted = 32 * 1024;

// Schemes that are the browser's, the file system's or a page's: never an application's own link.
constexpr std::string_view web_schemes[] = {"http",       "https", "file", "ftp",   "ws",         "wss",
                                            "javascript", "data",  "blob", "about", "view-source"};

// Truncates to 200 bytes before escaping control characters, and marks the cut with an ellipsis.
std::string shown(std::string_view s) {
    constexpr std::size_t length = 200;
    return core::escape_controls(s.substr(0, length)) + (s.size() > length ? "\u2026" : "");
}

// The unreserved set of RFC 3986: letters, digits and "-._~".
bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '~';
}

// Names of values: query parameters often have '-' or '.' in theirs.
bool is_name_char(char c) {
    return is_unreserved(c) && c != '~';
}

// What a path segment holds as it is.
bool is_pchar(char c) {
    return is_unreserved(c) || std::string_view("!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Checks a '%' followed by two hex digits: "%2F" is an escape, "%G1" is not, and "%2" at the end
// fails the bounds test i + 2 < size.
bool escape_at(std::string_view s, std::size_t i) {
    return s[i] == '%' && i + 2 < s.size() && core::hex_digit(s[i + 1]) >= 0 &&
           core::hex_digit(s[i + 2]) >= 0;
}

// Percent-encodes every byte but those `keep` allows; escapes already there stay as they are.
template <typename Keep> std::string encoded(std::string_view in, Keep keep) {
    // A '%' is kept only when it starts a valid escape; otherwise it becomes %25. With keep =
    // is_unreserved, "a b%2Fc%" gives "a%20b%2Fc%25".
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char const c = in[i];
        if (c == '%' ? escape_at(in, i) : keep(c))
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// Literal text of a template: printable ASCII a URL may hold as it is.
bool is_literal_char(char c) {
    // Leaves out space, control characters, DEL and every non-ASCII byte, as well as the
    // characters listed.
    return c > 0x20 && c < 0x7f && std::string_view("\"<>`\\^|{}[]").find(c) == std::string_view::npos;
}

enum class Kind { Segment, Rest, Query, WholeQuery };

struct Pattern {
    std::vector<std::string> segments; // literal, or "{name}" / "{name*}"
};

// Needs at least one character between the braces, so "{}" counts as a literal and then fails the
// literal check.
bool is_variable(std::string_view s) {
    return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

// Splits after the leading '/' at every '/', keeping empty segments: "/j/{id}" gives ["j",
// "{id}"], "/a/" gives ["a", ""] and "/" gives [""].
core::Result<std::vector<std::string>> pattern_segments(std::string_view path) {
    if (!path.starts_with('/'))
        return core::error("the path begins with \u201c/\u201d");
    std::vector<std::string> out;
    std::size_t at = 1;
    while (true) {
        auto const slash = path.find('/', at);
        auto const segment = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        out.emplace_back(segment);
        if (slash == std::string_view::npos)
            break;
        at = slash + 1;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto const& s = out[i];
        if (is_variable(s)) {
            std::string_view name(s.data() + 1, s.size() - 2);
            // A trailing '*' marks a variable that takes the rest of the path; the name is checked
            // without it.
            bool const rest = name.ends_with('*');
            if (rest)
                name.remove_suffix(1);
            if (name.empty() || !std::ranges::all_of(name, is_name_char))
                return core::error(
                    fmt::format("\u201c{}\u201d in the path is not a name in braces", shown(s)));
            // "query" is reserved because Values::get answers it with the link's whole query.
            if (name == "query")
                return core::error("\u201c{query}\u201d is the link's query, not a part of its path");
            if (rest && i + 1 != out.size())
                return core::error(
                    fmt::format("\u201c{}\u201d takes the rest of the path, so it comes last", s));
        } else if (!std::ranges::all_of(s,
                                        [](char c) { return is_literal_char(c) && c != '?' && c != '#'; })) {
            return core::error(fmt::format(
                "the path segment \u201c{}\u201d has a character a path does not hold", shown(s)));
        }
    }
    return out;
}

// One piece of a template: literal text, a value, or the bounds of an optional part.
struct Piece {
    enum Type { Text, Value, Open, Close } type;
    std::string text; // the literal, or the value's name
};

// Scans the template left to right: braces make Value pieces, brackets make Open and Close pieces,
// and runs of literal characters merge into one Text piece.
core::Result<std::vector<Piece>> template_pieces(std::string_view link) {
    std::vector<Piece> out;
    bool optional = false;
    for (std::size_t i = 0; i < link.size();) {
        char const c = link[i];
        if (c == '{') {
            auto const end = link.find('}', i);
            if (end == std::string_view::npos)
                return core::error("a \u201c{\u201d in the link has no \u201c}\u201d");
            auto const name = link.substr(i + 1, end - i - 1);
            if (name.empty() || !std::ranges::all_of(name, is_name_char))
                return core::error(
                    fmt::format("\u201c{{{}}}\u201d in the link is not a name in braces", shown(name)));
            out.push_back({Piece::Value, std::string(name)});
            i = end + 1;
        } else if (c == '[' || c == ']') {
            // A '[' while a part is open would nest, and a ']' while none is open has no partner;
            // both are refused.
            if (optional == (c == '['))
                return core::error(c == '[' ? "optional parts in the link do not nest"
                                            : "a \u201c]\u201d in the link has no \u201c[\u201d");
            optional = c == '[';
            out.push_back({optional ? Piece::Open : Piece::Close, {}});
            ++i;
        } else if (c == '%' && !escape_at(link, i)) {
            return core::error("a \u201c%\u201d in the link is not a percent escape");
        } else if (!is_literal_char(c)) {
            return core::error(fmt::format("the link has a character a link does not hold: \u201c{}\u201d",
                                           shown(link.substr(i, 1))));
        } else {
            if (out.empty() || out.back().type != Piece::Text)
                out.push_back({Piece::Text, {}});
            out.back().text += c;
            ++i;
        }
    }
    if (optional)
        return core::error("a \u201c[\u201d in the link has no \u201c]\u201d");
    return out;
}

// The template's scheme, lower-case, from its literal start.
core::Result<std::string> template_scheme(std::vector<Piece> const& pieces) {
    if (pieces.empty() || pieces.front().type != Piece::Text)
        return core::error("the link begins with its scheme");
    auto const& first = pieces.front().text;
    auto const colon = first.find(':');
    if (colon == std::string::npos || colon == 0)
        return core::error("the link begins with its scheme and a \u201c:\u201d");
    std::string scheme = first.substr(0, colon);
    // Lower-cases ASCII only, so the comparison with the web schemes and with the parsed scheme is
    // case-blind.
    std::ranges::transform(scheme, scheme.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    bool const valid =
        scheme[0] >= 'a' && scheme[0] <= 'z' && std::ranges::all_of(scheme, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
    if (!valid)
        return core::error(fmt::format("\u201c{}\u201d is not a scheme", shown(scheme)));
    if (std::ranges::find(web_schemes, scheme) != std::end(web_schemes))
        return core::error(fmt::format("{}: links are not an application's own", scheme));
    return scheme;
}

// With subdomains allowed, the host must end in the entry's host right after a '.': "us04.zoom.us"
// matches "zoom.us", "myzoom.us" does not.
bool host_matches(AppLinkSpec const& e, std::string_view host) {
    if (host == e.host)
        return true;
    return e.subdomains && host.size() > e.host.size() && host.ends_with(e.host) &&
           host[host.size() - e.host.size() - 1] == '.';
}

// The raw value of the first `name=` in the query.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
    // Names are compared raw, without decoding. For "a&b=1", name "a" gives an empty value, "b"
    // gives "1" and "c" gives nullopt.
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

struct Values {
    // The transparent comparator lets lookups take other string types without building a
    // std::string.
    std::map<std::string, std::string, std::less<>> path; // encoded for the template already
    std::string_view query;

    // The value for a name, encoded; none when the link lacks it or it is empty.
    std::optional<std::string> get(std::string const& name) const {
        if (auto found = path.find(name); found != path.end())
            return found->second;
        // The whole query also keeps '/' and '?', which a query may hold as they are.
        if (name == "query") {
            if (query.empty())
                return std::nullopt;
            return encoded(query, [](char c) {
                return is_unreserved(c) ||
                       std::string_view("!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
            });
        }
        auto const raw = query_param(query, name);
        // An empty parameter counts as missing, so an optional part that uses it is dropped.
        if (!raw || raw->empty())
            return std::nullopt;
        // '+' stays: it means in the application's query what it meant in the link's.
        return encoded(*raw, [](char c) { return is_unreserved(c) || c == '+'; });
    }
};

// Literal segments must equal the link's exactly; a variable takes one non-empty segment, and a
// rest variable takes every remaining segment, each non-empty, joined by '/'.
std::optional<Values> match_path(std::vector<std::string> const& pattern, url::Url const& link) {
    Values v;
    auto const& path = link.path;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto const& p = pattern[i];
        if (i >= path.size())
            return std::nullopt;
        if (!is_variable(p)) {
            if (p != path[i])
                return std::nullopt;
            continue;
        }
        if (p.ends_with("*}")) {
            // From a path into a path: what a segment may hold stays.
            std::string rest;
            for (std::size_t j = i; j < path.size(); ++j) {
                if (path[j].empty())
                    return std::nullopt;
                if (j != i)
                    rest += '/';
                rest += encoded(path[j], is_pchar);
            }
            // Strips "{" and "*}" to get the name.
            v.path[p.substr(1, p.size() - 3)] = std::move(rest);
            return v;
        }
        if (path[i].empty())
            return std::nullopt;
        // One segment may go anywhere in the application's link: only what means nothing there stays.
        v.path[p.substr(1, p.size() - 2)] = encoded(path[i], is_unreserved);
    }
    // A trailing slash is no part of the path's meaning; anything more is another page.
    if (path.size() > pattern.size() + 1 || (path.size() == pattern.size() + 1 && !path.back().empty()))
        return std::nullopt;
    return v;
}

// The entry's link for values, or the name of the first missing value outside optional parts.
core::Result<std::string> render(std::vector<Piece> const& pieces, Values const& values) {
    std::string out, part;
    bool in_part = false, part_ok = true;
    for (auto const& piece : pieces) {
        switch (piece.type) {
        case Piece::Text:
            (in_part ? part : out) += piece.text;
            break;
        case Piece::Value:
            if (auto value = values.get(piece.text))
                (in_part ? part : out) += *value;
            else if (in_part)
                part_ok = false;
            else
                return core::error(fmt::format("has no \u201c{}\u201d", piece.text));
            break;
        case Piece::Open:
            in_part = true;
            // Each Open starts a fresh part, so one part's missing value does not affect the next.
            part_ok = true;
            part.clear();
            break;
        case Piece::Close:
            if (part_ok)
                out += part;
            in_part = false;
            break;
        }
    }
    return out;
}

// Whether the parser serialises the link as it was written. Our parser gives a non-special link
// with a host and no path a "/" of its own (browsers keep none); that alone is no change.
bool reads_back(url::Url const& reread, std::string const& written) {
    auto href = reread.href();
    if (href == written)
        return true;
    auto const end = reread.authority_end();
    bool const empty_path = reread.host && reread.path.size() == 1 && reread.path[0].empty();
    if (reread.special() || !empty_path || href.size() <= end || href[end] != '/')
        return false;
    href.erase(end, 1);
    return href == written;
}

// One entry's link for the link, nullopt when the entry is not for it.
std::optional<core::Result<AppLink>> convert(AppLinkSpec const& e, Link const& link, url::Url const& parsed) {
    if (!host_matches(e, link.host))
        return std::nullopt;
    auto const pattern = pattern_segments(e.path);
    auto const pieces = template_pieces(e.link);
    // An empty error only fills the slot; it is never shown because the check below returns
    // nullopt.
    auto const scheme = pieces ? template_scheme(*pieces) : core::Result<std::string>(core::error(""));
    if (!pattern || !pieces || !scheme)
        return std::nullopt; // checked when the entry was read; a built-in one is tested
    auto values = match_path(*pattern, parsed);
    if (!values)
        return std::nullopt;
    auto const fail = [&](std::string const& why) {
        return core::Result<AppLink>(core::error(fmt::format("the {} link {}", e.name, why)));
    };
    // The query is measured raw, before any encoding by render.
    auto const query = parsed.query.value_or("");
    if (query.size() > max_app_link_query)
        return fail(fmt::format("has a query longer than {} KiB", max_app_link_query / 1024));
    values->query = query;
    auto rendered = render(*pieces, *values);
    if (!rendered)
        return fail(rendered.error());
    if (rendered->size() > max_converted)
        return fail(
            fmt::format("would be longer than {} KiB in the application's form", max_converted / 1024));
    // What is handed over is what a URL parser reads back unchanged.
    auto const reread = url::parse(*rendered);
    if (!reread)
        return fail(fmt::format("does not make a well-formed {}: link: {}", *scheme, reread.error()));
    // Both the scheme and the whole text must survive a parse, so the application receives exactly
    // what was checked.
    if (reread->scheme != *scheme || !reads_back(*reread, *rendered))
        return fail(fmt::format("does not make a well-formed {}: link", *scheme));
    return core::Result<AppLink>(AppLink{std::move(*rendered), *scheme, e.name});
}

} // namespace

// A span over the static table; it stays valid for the whole run.
std::span<AppLinkSpec const> built_in_app_links() {
    return built_in;
}

// Trims each field, then checks the host, name, lengths, path pattern and link template in that
// order, returning the entry with its host in the parser's form.
core::Result<AppLinkSpec> check_app_link(AppLinkSpec e) {
    auto const trim = [](std::string& s) {
        auto const first = s.find_first_not_of(" \t\n\r");
        s = first == std::string::npos ? std::string()
                                       : s.substr(first, s.find_last_not_of(" \t\n\r") - first + 1);
    };
    trim(e.name);
    trim(e.host);
    trim(e.path);
    trim(e.link);
    if (e.host.empty())
        return core::error("an entry needs the host its web links are on");
    if (e.host.size() > 253)
        return core::error("the host is longer than 253 characters");
    auto host = parse_link("https://" + e.host + "/");
    if (!host || host->host.empty() || host->port != 443 || host->href != "https://" + host->host + "/")
        return core::error(fmt::format("\u201c{}\u201d is not a host name", shown(e.host)));
    e.host = host->host;
    if (e.name.size() > max_app_link_name)
        return core::error(fmt::format("the name is longer than {} characters", max_app_link_name));
    if (std::ranges::any_of(e.name, [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
        return core::error("the name has control characters");
    // An empty name falls back to the host, after the name's checks.
    if (e.name.empty())
        e.name = e.host;
    // Lengths are checked before any parsing, so an oversized template is never scanned.
    if (e.path.size() > max_app_link_template || e.link.size() > max_app_link_template)
        return core::error(
            fmt::format("the path or the link is longer than {} characters", max_app_link_template));
    if (auto pattern = pattern_segments(e.path); !pattern)
        return core::error(pattern.error());
    if (e.link.empty())
        return core::error("an entry needs the application's link");
    auto const pieces = LG_TRY(template_pieces(e.link));
    if (auto scheme = template_scheme(pieces); !scheme)
        return core::error(scheme.error());
    return e;
}

// Null gives no entries and no warning. An entry that is not an object, or a field that is not a
// string, reads as empty text, so it fails the host check and is left out with a warning;
// subdomains defaults to false.
std::vector<AppLinkSpec> read_app_links(nlohmann::json const& stored, Warn const& warn) {
    std::vector<AppLinkSpec> out;
    auto const say = [&](std::string const& why) {
        if (warn)
            warn(why);
    };
    if (stored.is_null())
        return out;
    if (!stored.is_array()) {
        say("the stored application links are not a list; none are used");
        return out;
    }
    for (auto const& entry : stored) {
        // The cap is checked before each entry, so the warning appears only when an entry beyond
        // the limit exists.
        if (out.size() == max_user_app_links) {
            say(fmt::format("only the first {} application links are used", max_user_app_links));
            break;
        }
        auto const text = [&](char const* key) {
            auto const it = entry.is_object() ? entry.find(key) : entry.end();
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        bool subdomains = false;
        if (entry.is_object())
            if (auto it = entry.find("subdomains"); it != entry.end() && it->is_boolean())
                subdomains = it->get<bool>();
        auto checked = check_app_link({text("name"), text("host"), subdomains, text("path"), text("link")});
        if (!checked) {
            say(fmt::format("the application link \u201c{}\u201d is left out: {}", shown(text("name")),
                            checked.error()));
            continue;
        }
        out.push_back(std::move(*checked));
    }
    return out;
}

bool is_app_scheme_link(Link const& link) {
    return link.scheme == "mailto" || link.scheme == "tel";
}

core::Result<AppLink> app_link(Link const& link, std::span<AppLinkSpec const> user) {
    // These schemes already open an application, so the link is returned as it is, named by its
    // scheme.
    if (is_app_scheme_link(link))
        return AppLink{link.href, link.scheme, link.scheme};
    if (link.scheme != "https")
        return core::error(
            fmt::format("{}: links have no application's form here (https links do)", link.scheme));
    // Only links on the default https port are converted.
    if (link.port != 443)
        return core::error("a link with a port of its own has no application's form");
    auto const parsed = url::parse(link.href);
    if (!parsed)
        return core::error(parsed.error());
    std::optional<std::string> first_problem;
    // The user's entries come first, so they take precedence over a built-in one for the same
    // link.
    for (auto const entries : {user, built_in_app_links()}) {
        for (auto const& e : entries) {
            auto converted = convert(e, link, *parsed);
            if (!converted)
                continue;
            if (*converted)
                return std::move(**converted);
            if (!first_problem)
                first_problem = converted->error();
        }
    }
    return core::error(first_problem.value_or("no application has a link of its own for it"));
}

} // namespace routing
