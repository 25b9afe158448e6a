/*
 * Turns a typed or stored matcher value into a normalised Matcher and tests links against it.
 * compile first checks length, control characters, UTF-8 and blankness, then dispatches by kind.
 * Host kinds split off a port and normalise the name, prefixes are rewritten the way a browser
 * serialises a link, and regexes are compiled with ICU, with errors turned into plain words.
 * matches compares a Link's host, href or regex result with the compiled fields, and run_regex
 * bounds each search so a runaway pattern reports TimedOut instead of stalling. check_matcher is
 * compile keeping only the normalised text.
 */
#include "routing/matcher.h"

#include "routing/url.h"

#include <fmt/format.h>
#include <glib.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <charconv>

namespace routing {
namespace {

// ASCII whitespace only; other Unicode spaces stay in the value.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Flags C0 controls and DEL; bytes from 0x80 up pass, so UTF-8 text is allowed.
bool has_control(std::string_view s) {
    return std::ranges::any_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool starts_with_scheme(std::string_view s) {
    if (s.empty() || !g_ascii_isalpha(s[0]))
        return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == ':')
            return true;
        if (!g_ascii_isalnum(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.')
            return false;
    }
    return false;
}

// Where the scheme and the authority (when the text has one) end.
std::size_t authority_end(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return text.size();
    auto rest = colon + 1;
    if (text.substr(rest, 2) != "//")
        return rest;
    auto end = text.find_first_of("/?#", rest + 2);
    return end == std::string_view::npos ? text.size() : end;
}

// The URL host parser both validates the bracketed address and writes it the way link hosts are
// written, so stored and link forms compare equal.
core::Result<std::string> ipv6_literal(std::string_view bracketed) {
    auto host = url::parse_host(bracketed);
    if (!host || host->kind != url::HostKind::IPv6)
        return core::error("not a valid IPv6 address");
    return std::move(host->text);
}

// A value of kind domain or host: a host name, optionally with ":port".
core::Result<Matcher> compile_host(MatcherKind kind, std::string_view raw) {
    auto value = trim(raw);
    auto refused = [&](std::string_view why) {
        return core::error(fmt::format("\u201c{}\u201d is {}", value, why));
    };
    if (value.find("://") != std::string_view::npos || value.find('/') != std::string_view::npos)
        return refused("not a host name; enter only the host (such as example.com), or use a prefix matcher");
    std::string_view name = value;
    int port = -1;
    // A bracketed IPv6 literal keeps its inner colons; only a ':' after ']' starts a port, so
    // "[::1]:8080" gives name "[::1]" and port 8080.
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos)
            return refused("not a valid host name");
        auto after = name.substr(close + 1);
        name = name.substr(0, close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':'))
                return refused("not a valid host name");
            after.remove_prefix(1);
            auto [end, ec] = std::from_chars(after.data(), after.data() + after.size(), port);
            if (after.empty() || ec != std::errc{} || end != after.data() + after.size() || port < 1 ||
                port > 65535)
                return refused("not a host with a valid port (1 to 65535)");
        }
    } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
        // Otherwise the last colon splits off the port: "example.com:443" gives 443, "a:b" fails
        // because "b" is not digits, and ":0" or ":-1" fail the range check.
        auto digits = name.substr(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port < 1 ||
            port > 65535)
            return refused("not a host with a valid port (1 to 65535)");
        name = name.substr(0, colon);
    }
    // For domain only, a leading "*." or "." is dropped: "*.github.com" is stored as "github.com",
    // which already covers its subdomains.
    if (kind == MatcherKind::Domain) {
        if (name.starts_with("*."))
            name.remove_prefix(2);
        else if (name.starts_with('.'))
            name.remove_prefix(1);
    }
    Matcher m;
    m.kind = kind;
    m.port = port;
    if (name.starts_with('[')) {
        auto literal = ipv6_literal(name);
        if (!literal)
            return refused(literal.error());
        m.host = std::move(*literal);
    } else {
        auto host = normalise_host(name);
        if (!host)
            return refused(host.error());
        m.host = std::move(*host);
    }
    m.value = port < 0 ? m.host : fmt::format("{}:{}", m.host, port);
    return m;
}

core::Result<Matcher> compile_prefix(std::string_view raw) {
    auto value = trim(raw);
    if (!starts_with_scheme(value))
        return core::error(
            fmt::format("\u201c{}\u201d does not start with a scheme; a prefix begins like https://", value));
    // Links are compared as a browser serialises them, so the prefix is written the same way
    // (punycode host, no default port, percent-encoded path) when it reads as a link; a bare
    // authority gets no "/" added, and text that is no link yet ("https://") stays as typed.
    std::string normal(value);
    // A value ending in ':' is kept as typed rather than serialised, even if it parses.
    if (auto parsed = url::parse(value); parsed && !value.ends_with(':')) {
        normal = parsed->href();
        if (authority_end(value) == value.size() && !value.ends_with('/') && normal.ends_with('/'))
            normal.pop_back();
    }
    // Percent-encoding may lengthen it past what a stored value may be.
    if (normal.size() > max_matcher_length)
        return core::error(
            fmt::format("The value is longer than {} characters when written as a link", max_matcher_length));
    // The head is taken from the normalised text and lower-cased so the scheme and host compare
    // without case; the rest keeps its case.
    auto const head = authority_end(normal);
    Matcher m;
    m.kind = MatcherKind::Prefix;
    m.prefix_head = ascii_lower(std::string_view(normal).substr(0, head));
    m.value = m.prefix_head + normal.substr(head);
    return m;
}

// What is wrong with a regular expression, in words: ICU's names for it are for programmers.
std::string_view regex_problem(UErrorCode status) {
    // Codes not listed here fall through to the general wording.
    switch (status) {
    case U_REGEX_MISSING_CLOSE_BRACKET:
        return "missing closing bracket ]";
    case U_REGEX_MISMATCHED_PAREN:
        return "a parenthesis ( or ) without its partner";
    case U_REGEX_RULE_SYNTAX:
        return "a character that cannot stand there";
    case U_REGEX_BAD_ESCAPE_SEQUENCE:
        return "a backslash \\ that starts no known sequence";
    case U_REGEX_PROPERTY_SYNTAX:
        return "an unknown character property";
    case U_REGEX_UNIMPLEMENTED:
        return "a feature that is not supported";
    case U_REGEX_NUMBER_TOO_BIG:
        return "a number that is too large";
    case U_REGEX_BAD_INTERVAL:
        return "a repeat count {min,max} that cannot be read";
    case U_REGEX_MAX_LT_MIN:
        return "a repeat count {min,max} whose max is less than its min";
    case U_REGEX_INVALID_BACK_REF:
        return "a back-reference to a group that does not exist";
    case U_REGEX_INVALID_FLAG:
        return "an unknown flag";
    case U_REGEX_LOOK_BEHIND_LIMIT:
        return "a look-behind that can match text of any length";
    case U_REGEX_SET_CONTAINS_STRING:
        return "a set [ ] that holds a string";
    case U_REGEX_INVALID_RANGE:
        return "a range [x-y] whose first character comes after its last";
    case U_REGEX_PATTERN_TOO_BIG:
        return "it is too large";
    case U_REGEX_INVALID_CAPTURE_GROUP_NAME:
        return "a group name that is not valid";
    default:
        return "it cannot be read";
    }
}

core::Result<Matcher> compile_regex(std::string_view value) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    auto pattern = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), int32_t(value.size())));
    // The compiled pattern is shared, so copies of the Matcher reuse one object.
    std::shared_ptr<icu::RegexPattern const> compiled(icu::RegexPattern::compile(pattern, 0, where, status));
    if (U_FAILURE(status) || !compiled) {
        // ICU gives the character (counted from 1, in code points) where it noticed the problem,
        // which may be one past it; an unclosed bracket or parenthesis shows at the end.
        auto const length = pattern.countChar32();
        bool const unclosed = status == U_REGEX_MISSING_CLOSE_BRACKET || status == U_REGEX_MISMATCHED_PAREN;
        std::string place;
        // An unclosed bracket or parenthesis reported at or past the code-point length reads "at
        // the end": for "(ab", of length 3, an offset of 3 or 4 gives that. An offset of 0 or less
        // names no place, and a pattern that is too large never gets one.
        if (unclosed && where.offset >= length && length > 0)
            place = " at the end";
        else if (where.offset > 0)
            place = fmt::format(" near character {}", where.offset);
        if (status == U_REGEX_PATTERN_TOO_BIG)
            place.clear();
        return core::error(fmt::format("Not a valid regular expression: {}{}", regex_problem(status), place));
    }
    Matcher m;
    m.kind = MatcherKind::Regex;
    // Stored as given, not trimmed: compile trimmed only to test for emptiness, so spaces around a
    // regex stay part of it.
    m.value = std::string(value);
    m.regex = std::move(compiled);
    return m;
}

} // namespace

// Names must match exactly in lower case, so "Domain" gives nullopt.
std::optional<MatcherKind> matcher_kind(std::string_view name) {
    if (name == "domain")
        return MatcherKind::Domain;
    if (name == "host")
        return MatcherKind::Host;
    if (name == "prefix")
        return MatcherKind::Prefix;
    if (name == "regex")
        return MatcherKind::Regex;
    return std::nullopt;
}

std::string_view kind_name(MatcherKind kind) {
    switch (kind) {
    case MatcherKind::Domain:
        return "domain";
    case MatcherKind::Host:
        return "host";
    case MatcherKind::Prefix:
        return "prefix";
    case MatcherKind::Regex:
        return "regex";
    }
    // Reached only for a value outside the four enumerators.
    return "domain";
}

core::Result<Matcher> compile(MatcherKind kind, std::string_view value) {
    // The checks run in this order, and length is counted in bytes: a value that is too long is
    // reported for length even if it also holds control characters.
    if (value.size() > max_matcher_length)
        return core::error(fmt::format("The value is longer than {} characters", max_matcher_length));
    if (has_control(value))
        return core::error("The value contains a control character");
    if (!g_utf8_validate_len(value.data(), value.size(), nullptr))
        return core::error("The value is not valid UTF-8");
    if (trim(value).empty())
        return core::error("Enter a value");
    switch (kind) {
    case MatcherKind::Domain:
    case MatcherKind::Host:
        return compile_host(kind, value);
    case MatcherKind::Prefix:
        return compile_prefix(value);
    case MatcherKind::Regex:
        return compile_regex(value);
    }
    return core::error("unknown matcher kind");
}

core::Result<std::string> check_matcher(std::string_view kind, std::string_view value) {
    auto k = matcher_kind(kind);
    if (!k)
        return core::error(
            fmt::format("Unknown matcher kind \u201c{}\u201d; use domain, host, prefix or regex", kind));
    // Only the normalised value of the compiled Matcher is returned, for storing.
    return LG_TRY(compile(*k, value)).value;
}

Outcome matches(Matcher const& m, Link const& link, std::string* reason) {
    switch (m.kind) {
    case MatcherKind::Domain:
    case MatcherKind::Host: {
        if (link.host.empty() || (m.port >= 0 && m.port != link.port))
            return Outcome::NoMatch;
        auto const on_port = m.port < 0 ? std::string() : fmt::format(", port {}", m.port);
        if (link.host == m.host) {
            if (reason)
                *reason = fmt::format("the link's host is {}{}", m.host, on_port);
            return Outcome::Match;
        }
        if (m.kind == MatcherKind::Host || link.host.size() <= m.host.size() ||
            !link.host.ends_with(m.host) || link.host[link.host.size() - m.host.size() - 1] != '.')
            return Outcome::NoMatch;
        if (reason)
            *reason = fmt::format("the link's host {} is a subdomain of {}{}", link.host, m.host, on_port);
        return Outcome::Match;
    }
    case MatcherKind::Prefix: {
        std::string_view text = link.href;
        auto const head = m.prefix_head.size();
        if (text.size() < m.value.size() || ascii_lower(text.substr(0, head)) != m.prefix_head ||
            text.substr(head, m.value.size() - head) != std::string_view(m.value).substr(head))
            return Outcome::NoMatch;
        if (reason)
            *reason = fmt::format("the link starts with {}", m.value);
        return Outcome::Match;
    }
    case MatcherKind::Regex: {
        // A Matcher without a compiled pattern never matches.
        if (!m.regex)
            return Outcome::NoMatch;
        auto const outcome = run_regex(*m.regex, link.href);
        if (outcome == Outcome::Match && reason)
            *reason = fmt::format("the link matches the regular expression {}", m.value);
        return outcome;
    }
    }
    return Outcome::NoMatch;
}

Outcome run_regex(icu::RegexPattern const& pattern, std::string_view text, bool whole) {
    UErrorCode status = U_ZERO_ERROR;
    // The input is converted to UTF-16 for ICU on every call.
    auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status) || !matcher)
        return Outcome::NoMatch;
    matcher->setTimeLimit(regex_time_limit, status);
    bool const found = whole ? matcher->matches(status) : matcher->find(status);
    // Both a time-out and ICU's backtracking stack limit give TimedOut, so callers can tell a
    // pattern that was cut off from one that did not match.
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
        return Outcome::TimedOut;
    if (U_FAILURE(status) || !found)
        return Outcome::NoMatch;
    return Outcome::Match;
}

} // namespace routing
