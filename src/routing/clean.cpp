#include "routing/clean.h"

#include <algorithm>

namespace routing {
namespace {

// Matched without regard to case: trackers write them in lower case, but nothing else ever uses them.
constexpr std::string_view exact_names[]{
    "fbclid",    "gclid",     "gclsrc",  "dclid",     "gbraid",        "wbraid",     "msclkid",
    "mc_eid",    "mc_cid",    "igshid",  "igsh",      "yclid",         "ysclid",     "_hsenc",
    "_hsmi",     "__hssc",    "__hstc",  "__hsfp",    "hsctatracking", "mkt_tok",    "twclid",
    "ttclid",    "li_fat_id", "rb_clid", "_openstat", "oly_anon_id",   "oly_enc_id", "vero_id",
    "vero_conv", "wickedid",  "s_kwcid", "epik",      "srsltid"};

constexpr std::string_view name_prefixes[]{"utm_", "pk_"};

// `si` is a share id on these sites only; elsewhere it may mean anything.
constexpr std::string_view share_id_domains[]{"youtube.com", "youtu.be", "spotify.com",
                                              "youtube-nocookie.com"};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_ignoring_case(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && equal_ignoring_case(s.substr(0, head.size()), head);
}

bool on_domain(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The name as a server reads it ('+' a space, %XX a byte); a broken escape is kept as written,
// so such a name is never mistaken for a tracker's.
std::string decoded_name(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+')
            out += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            out += char(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
        } else
            out += raw[i];
    }
    return out;
}

} // namespace

bool is_tracking_parameter(std::string_view name, std::string_view host) {
    if (std::ranges::any_of(exact_names, [&](auto n) { return equal_ignoring_case(name, n); }))
        return true;
    if (std::ranges::any_of(name_prefixes,
                            [&](auto p) { return name.size() > p.size() && starts_ignoring_case(name, p); }))
        return true;
    return equal_ignoring_case(name, "si") &&
           std::ranges::any_of(share_id_domains, [&](auto d) { return on_domain(host, d); });
}

Cleaned clean(Link link) {
    Cleaned out;
    if (link.scheme != "http" && link.scheme != "https") {
        out.link = std::move(link);
        return out;
    }
    std::string_view const href = link.href;
    // In a serialised link the fragment starts at the first '#' and the query at the first '?'
    // before it: a path holds neither unescaped.
    auto const hash = href.find('#', link.authority_end);
    auto const before_fragment = href.substr(0, hash);
    auto const mark = before_fragment.find('?', link.authority_end);
    if (mark == std::string_view::npos) {
        out.link = std::move(link);
        return out;
    }
    auto const query = before_fragment.substr(mark + 1);
    std::string kept;
    kept.reserve(query.size());
    bool any_kept = false;
    for (std::size_t start = 0; start <= query.size();) {
        auto end = std::min(query.find('&', start), query.size());
        auto const piece = query.substr(start, end - start);
        auto const name = decoded_name(piece.substr(0, piece.find('=')));
        if (!piece.empty() && is_tracking_parameter(name, link.host))
            out.removed.push_back(name);
        else {
            if (any_kept)
                kept += '&';
            kept += piece;
            any_kept = true;
        }
        start = end + 1;
    }
    if (out.removed.empty()) {
        out.link = std::move(link);
        return out;
    }
    std::string href_out(href.substr(0, mark));
    // Nothing but empty pieces left: the '?' goes too.
    if (kept.find_first_not_of('&') != std::string::npos)
        href_out += '?' + kept;
    if (hash != std::string_view::npos)
        href_out += href.substr(hash);
    link.href = std::move(href_out);
    out.link = std::move(link);
    return out;
}

std::string join_names(std::vector<std::string> const& names) {
    std::string out;
    for (auto const& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

} // namespace routing
