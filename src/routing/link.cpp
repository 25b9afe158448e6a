#include "routing/link.h"

#include "core/text.h"
#include "routing/url.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>

namespace routing {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool host_char(char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.';
}

} // namespace

core::Result<std::string> normalise_host(std::string_view host) {
    if (host.ends_with('.'))
        host.remove_suffix(1);
    // One trailing dot is the root; any other empty label makes no name.
    if (host.empty() || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string_view::npos)
        return core::error("not a valid host name");
    if (!std::ranges::all_of(host, [](unsigned char c) { return c >= 0x80 || host_char(char(c)); }))
        return core::error("not a valid host name");
    // Plain lower-case ASCII labels map to themselves; only their lengths need checking. Saves
    // most of the time of reading a large rule table.
    if (host.size() <= 253 && host.find("xn--") == std::string_view::npos &&
        std::ranges::all_of(host, [](unsigned char c) { return c < 0x80 && !(c >= 'A' && c <= 'Z'); })) {
        bool plain = true;
        for (std::size_t start = 0; plain && start <= host.size();) {
            auto dot = std::min(host.find('.', start), host.size());
            plain = dot > start && dot - start <= 63;
            start = dot + 1;
        }
        auto const last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
        if (plain && !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; }) &&
            !last.starts_with("0x"))
            return std::string(host);
    }
    auto ascii = url::domain_to_ascii(host);
    if (!ascii)
        return core::error("not a valid host name");
    if (ascii->empty() || !std::ranges::all_of(*ascii, host_char))
        return core::error("not a valid host name");
    // A name that ends in a number is an IPv4 address to a browser (0x7f.1 is 127.0.0.1).
    if (auto as_host = url::parse_host(*ascii); as_host && as_host->kind == url::HostKind::IPv4)
        return std::move(as_host->text);
    else if (!as_host)
        return core::error("not a valid host name");
    return std::move(*ascii);
}

core::Result<Link> parse_link(std::string_view text) {
    constexpr std::size_t shown_length = 200;
    auto parsed = url::parse(text);
    if (!parsed)
        return core::error(fmt::format("\u201c{}{}\u201d is not a link: {}",
                                       core::escape_controls(text.substr(0, shown_length)),
                                       text.size() > shown_length ? "\u2026" : "", parsed.error()));
    return link_of(text, *parsed);
}

Link link_of(std::string_view text, url::Url const& parsed) {
    Link link;
    link.text = std::string(text);
    link.href = parsed.href();
    link.scheme = parsed.scheme;
    if (parsed.host) {
        auto const& host = *parsed.host;
        switch (host.kind) {
        case url::HostKind::Domain:
            // "example.com." is the same name as "example.com".
            link.host = host.text.size() > 1 && host.text.ends_with('.')
                            ? host.text.substr(0, host.text.size() - 1)
                            : host.text;
            break;
        case url::HostKind::Opaque:
            // Schemes a browser does not know keep their host as written; rules compare it without case.
            link.host = ascii_lower(host.text);
            break;
        case url::HostKind::IPv4:
        case url::HostKind::IPv6:
        case url::HostKind::Empty:
            link.host = host.text;
            break;
        }
    }
    if (parsed.port)
        link.port = *parsed.port;
    else if (auto usual = url::default_port(link.scheme))
        link.port = *usual;
    link.authority_end = parsed.authority_end();
    return link;
}

std::string_view Link::path() const {
    auto const rest = std::string_view(href).substr(authority_end);
    return rest.substr(0, rest.find_first_of("?#"));
}

std::optional<std::string_view> Link::query() const {
    // In a serialised link the fragment starts at the first '#' and the query at the first '?'
    // before it: a path holds neither unescaped.
    auto const before_fragment = std::string_view(href).substr(0, href.find('#', authority_end));
    auto const mark = before_fragment.find('?', authority_end);
    if (mark == std::string_view::npos)
        return std::nullopt;
    return before_fragment.substr(mark + 1);
}

} // namespace routing
