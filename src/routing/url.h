#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A link read the way a browser reads it: the URL Standard's basic URL parser (no base URL), its
// host parser and its serialiser. Rules must see the host the browser will open, not the one
// another grammar finds (`https://evil.example\@github.com/` opens evil.example).
namespace routing::url {

enum class HostKind { Domain, IPv4, IPv6, Opaque, Empty };

struct Host {
    HostKind kind{HostKind::Empty};
    std::string text; // serialised: ASCII domain, dotted IPv4, [compressed IPv6], opaque as encoded
};

struct Url {
    std::string scheme; // lower-case
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port; // null when absent or the scheme's default
    bool opaque_path{false};
    std::string opaque; // the path when opaque_path
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The URL serialiser's output: what a browser shows as `href` and what is opened.
    std::string href() const;
    // `href` up to the end of the host and port: where a prefix's case-insensitive part ends.
    std::size_t authority_end() const;
};

bool is_special(std::string_view scheme);
// 80, 443, 21 for the special schemes that have one; nullopt otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The basic URL parser without a base: an absolute link or a failure with the reason, such as
// "invalid host: forbidden code point".
core::Result<Url> parse(std::string_view text);

// The host parser; `special` as for the URL the host belongs to.
core::Result<Host> parse_host(std::string_view input, bool special = true);
// Domain to ASCII (not strict): UTS #46 with the flags browsers use, then the forbidden domain
// code points check.
core::Result<std::string> domain_to_ascii(std::string_view domain);
core::Result<std::uint32_t> parse_ipv4(std::string_view input);
core::Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialise_ipv4(std::uint32_t);
std::string serialise_ipv6(std::array<std::uint16_t, 8> const&);

} // namespace routing::url
