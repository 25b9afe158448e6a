#include "routing/url.h"

#include "core/text.h"

#include <fmt/format.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace routing::url {
namespace {

constexpr char eof = '\0'; // stands for "past the end"; real NULs are percent-encoded or refused

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// The percent-encode sets, each a superset of the one before it. Bytes of 0x80 and above (the
// UTF-8 of every non-ASCII code point) are in all of them.
enum class Set { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

constexpr bool in_set_slow(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7e)
        return true;
    switch (set) {
    case Set::C0Control:
        return false;
    case Set::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
        return in_set_slow(c, Set::Query) || c == '\'';
    case Set::Path:
        // As browsers ship it today: ^ is left as it is.
        return in_set_slow(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
        return in_set_slow(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
               (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// One table per set: the parser asks for every byte of a link.
constexpr auto set_tables = [] {
    std::array<std::array<bool, 256>, 6> t{};
    for (int set = 0; set < 6; ++set)
        for (int c = 0; c < 256; ++c)
            t[set][c] = in_set_slow(static_cast<unsigned char>(c), static_cast<Set>(set));
    return t;
}();

bool in_set(unsigned char c, Set set) {
    return set_tables[static_cast<std::size_t>(set)][c];
}

void percent_encode(std::string& out, char c, Set set) {
    auto const b = static_cast<unsigned char>(c);
    if (!in_set(b, set)) {
        out += c;
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    char const escaped[] = {'%', hex[b >> 4], hex[b & 0xf]};
    out.append(escaped, 3);
}

// A run of bytes at once: what needs no escape is copied in pieces.
void percent_encode(std::string& out, std::string_view run, Set set) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (!in_set(static_cast<unsigned char>(run[i]), set))
            continue;
        out.append(run.substr(start, i - start));
        percent_encode(out, run[i], set);
        start = i + 1;
    }
    out.append(run.substr(start));
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto const c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto const t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (t & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no characters.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += n;
    }
    return true;
}

bool forbidden_host(char c) {
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool forbidden_domain(char c) {
    auto const b = static_cast<unsigned char>(c);
    return forbidden_host(c) || b < 0x20 || c == '%' || b == 0x7f;
}

// UTS #46 as "domain to ASCII" asks for it: CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off; CheckBidi and CheckJoiners on; nontransitional. Immutable once open, shared by threads.
UIDNA const* uts46() {
    static UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                  &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return instance;
}

// What ICU reports for the checks those flags turn off: hyphens and DNS lengths.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::string idna_reason(std::uint32_t errors) {
    if (errors & UIDNA_ERROR_DISALLOWED)
        return "invalid host: a character not allowed in domain names";
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL))
        return "invalid host: a label starting with xn-- that is not valid punycode";
    if (errors & UIDNA_ERROR_BIDI)
        return "invalid host: mixes right-to-left and left-to-right text against the bidi rule";
    if (errors & UIDNA_ERROR_CONTEXTJ)
        return "invalid host: a zero-width joiner where none may stand";
    if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK)
        return "invalid host: a label starting with a combining mark";
    if (errors & UIDNA_ERROR_LABEL_HAS_DOT)
        return "invalid host: a label that holds a dot";
    return "invalid host: not a valid domain name";
}

// Is the last label a number (decimal, or 0x hex)? Then the host must be an IPv4 address.
bool ends_in_number(std::string_view input) {
    // 1-2. Split on dots; an empty last label (a trailing dot) is dropped, unless it is the only one.
    if (input.ends_with('.')) {
        if (input.size() == 1)
            return false;
        input.remove_suffix(1);
    }
    // 3. The last part.
    auto const dot = input.rfind('.');
    auto const last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 4. Only ASCII digits.
    if (!last.empty() && std::ranges::all_of(last, is_digit))
        return true;
    // 5. It parses as an IPv4 number (that is, 0x followed by hex digits).
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::ranges::all_of(last.substr(2), is_hex);
}

// The IPv4 number parser; values past 2^32 are kept as "too large" (any of them fails the caller).
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
    // 1. Empty: failure.
    if (input.empty())
        return std::nullopt;
    // 2-4. Radix 16 after 0x or 0X, radix 8 after a leading 0, else 10.
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. Nothing left: zero.
    if (input.empty())
        return 0;
    // 6-7. Only digits of the radix.
    constexpr std::uint64_t saturated = std::uint64_t(1) << 40;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        if (digit < 0)
            return std::nullopt;
        value = std::min(saturated, value * std::uint64_t(radix) + std::uint64_t(digit));
    }
    return value;
}

core::Result<Host> opaque_host(std::string_view input) {
    // 1. A forbidden host code point: failure.
    if (std::ranges::any_of(input, forbidden_host))
        return core::error("invalid host: forbidden code point");
    // 3. UTF-8 percent-encode with the C0 control set.
    std::string out;
    for (char c : input)
        percent_encode(out, c, Set::C0Control);
    return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
}

bool windows_drive_letter(std::string_view s, bool normalised = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalised && s[1] == '|'));
}

bool single_dot(std::string_view s) {
    return s == "." || ascii_lower(s) == "%2e";
}

bool double_dot(std::string_view s) {
    auto const l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

void shorten_path(Url& url) {
    // A file URL keeps its drive letter.
    if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true))
        return;
    if (!url.path.empty())
        url.path.pop_back();
}

} // namespace

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::special() const {
    return is_special(scheme);
}

std::size_t Url::authority_end() const {
    std::size_t n = scheme.size() + 1;
    if (!host)
        return n;
    n += 2;
    if (!username.empty() || !password.empty())
        n += username.size() + (password.empty() ? 0 : password.size() + 1) + 1;
    n += host->text.size();
    if (port)
        n += 1 + std::to_string(*port).size();
    return n;
}

std::string Url::href() const {
    // 1. The scheme and ":".
    std::string out = scheme + ":";
    // 2. With a host: "//", the credentials, the host, the port.
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += host->text;
        if (port)
            out += fmt::format(":{}", *port);
    }
    // 3. No host, a path whose first segment is empty: "/." keeps it from reading as a host.
    if (!host && !opaque_path && path.size() > 1 && path[0].empty())
        out += "/.";
    // 4. The path.
    if (opaque_path)
        out += opaque;
    else
        for (auto const& segment : path)
            out += "/" + segment;
    // 5-6. The query and the fragment.
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::string serialise_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                       address & 0xff);
}

std::string serialise_ipv6(std::array<std::uint16_t, 8> const& address) {
    // 2. The first longest run of more than one zero piece is compressed.
    int compress = -1;
    for (int i = 0, best = 1; i < 8;) {
        int j = i;
        while (j < 8 && address[std::size_t(j)] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    // 3-4. Each piece in lower-case hex, the compressed run as "::".
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        auto const piece = address[std::size_t(i)];
        if (ignore0 && piece == 0)
            continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", piece);
        if (i != 7)
            out += ':';
    }
    return out;
}

core::Result<std::uint32_t> parse_ipv4(std::string_view input) {
    // 1-2. The dot-separated parts; one trailing dot is allowed.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto const dot = input.find('.', start);
        parts.push_back(
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // 3. More than four: failure.
    if (parts.size() > 4)
        return core::error("invalid host: an IPv4 address with more than four parts");
    // 4-5. Each part an IPv4 number.
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return core::error("invalid host: an IPv4 address with a part that is not a number");
        numbers.push_back(*n);
    }
    // 7. Every part but the last fits in a byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return core::error("invalid host: an IPv4 address part over 255");
    // 8. The last fills the bytes left.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
        return core::error("invalid host: an IPv4 address out of range");
    // 9-11. The last, plus each other part in its byte.
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return std::uint32_t(ipv4);
}

core::Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    // 1-4. Eight zero pieces, no compression yet.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&] { return p < input.size() ? input[p] : eof; };
    auto const invalid = [](std::string_view why) {
        return core::error(fmt::format("invalid IPv6 address: {}", why));
    };
    // 5. A leading "::".
    if (c() == ':') {
        if (input.substr(p, 2) != "::")
            return invalid("a single colon at the start");
        p += 2;
        compress = ++piece;
    }
    // 6. The pieces.
    while (p < input.size()) {
        // 6.1. Eight already.
        if (piece == 8)
            return invalid("more than eight pieces");
        // 6.2. "::" once.
        if (c() == ':') {
            if (compress)
                return invalid("more than one ::");
            ++p;
            compress = ++piece;
            continue;
        }
        // 6.3-4. Up to four hex digits.
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(c())) {
            value = value * 16 + unsigned(hex_value(c()));
            ++p;
            ++length;
        }
        // 6.5. A dotted IPv4 address in the last two pieces.
        if (c() == '.') {
            if (length == 0)
                return invalid("a dot with no number before it");
            p -= length;
            if (piece > 6)
                return invalid("an IPv4 part too far to the right");
            int seen = 0;
            while (p < input.size()) {
                int part = -1;
                if (seen > 0) {
                    if (c() == '.' && seen < 4)
                        ++p;
                    else
                        return invalid("an IPv4 part that is not four numbers");
                }
                if (!is_digit(c()))
                    return invalid("an IPv4 part that is not four numbers");
                while (is_digit(c())) {
                    int const number = c() - '0';
                    if (part < 0)
                        part = number;
                    else if (part == 0)
                        return invalid("an IPv4 number with a leading zero");
                    else
                        part = part * 10 + number;
                    if (part > 255)
                        return invalid("an IPv4 number over 255");
                    ++p;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + part);
                ++seen;
                if (seen == 2 || seen == 4)
                    ++piece;
            }
            if (seen != 4)
                return invalid("an IPv4 part that is not four numbers");
            break;
        }
        // 6.6-7. A colon, not last; anything else ends it wrongly.
        if (c() == ':') {
            ++p;
            if (p >= input.size())
                return invalid("a colon at the end");
        } else if (p < input.size()) {
            return invalid("a character that is not a hex digit");
        }
        // 6.8-9.
        address[piece++] = std::uint16_t(value);
    }
    // 7. The compressed run takes the pieces that are missing.
    if (compress) {
        auto swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // 8. Without compression, all eight.
        return invalid("fewer than eight pieces");
    }
    return address;
}

core::Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    // Plain ASCII with no punycode label maps to its lower case alone; UTS #46 for the rest.
    bool fast = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (fast) {
        result = ascii_lower(domain);
        fast = !result.starts_with("xn--") && result.find(".xn--") == std::string::npos;
    }
    if (!fast) {
        auto const* converter = uts46();
        if (!converter)
            return core::error("invalid host: domain names cannot be converted (ICU)");
        if (domain.size() > 0x10000)
            return core::error("invalid host: too long");
        result.assign(domain.size() * 4 + 64, '\0');
        for (int attempt = 0;; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t const length =
                uidna_nameToASCII_UTF8(converter, domain.data(), int32_t(domain.size()), result.data(),
                                       int32_t(result.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.assign(std::size_t(length) + 1, '\0');
                continue;
            }
            if (U_FAILURE(status))
                return core::error("invalid host: not a valid domain name");
            if ((info.errors & ~ignored_idna_errors) != 0)
                return core::error(idna_reason(info.errors));
            result.resize(std::size_t(length));
            break;
        }
    }
    // 3. Nothing left: failure.
    if (result.empty())
        return core::error("invalid host: empty after mapping");
    // 4. A forbidden domain code point: failure.
    if (std::ranges::any_of(result, forbidden_domain))
        return core::error("invalid host: forbidden code point");
    return result;
}

core::Result<Host> parse_host(std::string_view input, bool special) {
    // 1. Bracketed: an IPv6 address.
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2)
            return core::error("invalid host: [ without its closing ]");
        auto const address = LG_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        std::string text = "[";
        text += serialise_ipv6(address);
        text += ']';
        return Host{HostKind::IPv6, std::move(text)};
    }
    // 2. Not special: an opaque host.
    if (!special)
        return opaque_host(input);
    // 3. The callers never pass an empty host here.
    if (input.empty())
        return core::error("invalid host: empty");
    // 4. Percent-decode, then read as UTF-8 (what is not UTF-8 becomes U+FFFD, which UTS #46
    // disallows: the same failure).
    auto const domain = core::percent_decode(input);
    if (!valid_utf8(domain))
        return core::error("invalid host: a character not allowed in domain names");
    // 5-6. Domain to ASCII.
    auto ascii = LG_TRY(domain_to_ascii(domain));
    // 7. Ending in a number: it must be an IPv4 address.
    if (ends_in_number(ascii))
        return Host{HostKind::IPv4, serialise_ipv4(LG_TRY(parse_ipv4(ascii)))};
    // 8. A domain.
    return Host{HostKind::Domain, std::move(ascii)};
}

core::Result<Url> parse(std::string_view text) {
    if (!valid_utf8(text))
        return core::error("it is not UTF-8 text");
    // 1. Leading and trailing C0 controls and spaces are removed.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    // 2. So is every tab and line break.
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    Url url;
    bool special = false; // the scheme's, asked once a character otherwise
    State state = State::SchemeStart;
    std::string buffer;
    buffer.reserve(input.size());
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    unsigned long port_value = 0;
    bool port_digits = false;
    std::size_t const n = input.size();
    // The pointer walks one past the end, where c is EOF.
    for (std::size_t p = 0;; ++p) {
        bool const at_eof = p >= n;
        char const c = at_eof ? eof : input[p];
        auto remaining_starts_with = [&](std::string_view s) {
            return p + 1 <= n && std::string_view(input).substr(p + 1).starts_with(s);
        };
        switch (state) {
        case State::SchemeStart:
            // An ASCII letter starts the scheme; anything else means there is none.
            if (!at_eof && is_alpha(c)) {
                buffer += lower(c);
                state = State::Scheme;
            } else {
                return core::error("a link begins with its scheme, such as https://");
            }
            break;
        case State::Scheme:
            if (!at_eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                buffer += lower(c);
            } else if (c == ':' && !at_eof) {
                url.scheme = std::move(buffer);
                buffer.clear();
                special = is_special(url.scheme);
                if (url.scheme == "file") {
                    state = State::File;
                } else if (special) {
                    // No base: every special URL is read for an authority.
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with("/")) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                // No scheme and no base URL to resolve against.
                return core::error("a link begins with its scheme, such as https://");
            }
            break;
        case State::SpecialAuthoritySlashes:
            // "//" expected; missing or other slashes are tolerated.
            if (c == '/' && remaining_starts_with("/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            // Any run of / and \ before the authority is skipped.
            if (at_eof || (c != '/' && c != '\\')) {
                state = State::Authority;
                --p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/' && !at_eof) {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::Authority:
            if (c == '@' && !at_eof) {
                // 1. An "@": what came before is userinfo; an earlier "@" becomes part of it.
                if (at_sign_seen)
                    buffer = "%40" + buffer;
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? url.password : url.username, b, Set::Userinfo);
                }
                buffer.clear();
            } else if (at_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                // 2. The end of the authority: read it again as the host.
                if (at_sign_seen && buffer.empty())
                    return core::error("invalid host: missing after the user name");
                p -= buffer.size() + 1;
                buffer.clear();
                state = State::Host;
            } else {
                // 3.
                buffer += c;
            }
            break;
        case State::Host:
            if (c == ':' && !at_eof && !inside_brackets) {
                // 2. A colon outside brackets ends the host; the port follows.
                if (buffer.empty())
                    return core::error("invalid host: missing before the port");
                url.host = LG_TRY(parse_host(buffer, special));
                buffer.clear();
                state = State::Port;
            } else if (at_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                // 3. The end of the host.
                --p;
                if (special && buffer.empty())
                    return core::error("invalid host: missing");
                url.host = LG_TRY(parse_host(buffer, special));
                buffer.clear();
                state = State::PathStart;
            } else {
                // 4. Brackets keep an IPv6 address's colons in the host.
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += c;
            }
            break;
        case State::Port:
            if (!at_eof && is_digit(c)) {
                // 1. Digits, leading zeros allowed; past 65535 the value only needs to stay too large.
                port_value = std::min(100000UL, port_value * 10 + unsigned(c - '0'));
                port_digits = true;
            } else if (at_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                // 2. The end: the port, unless it is the scheme's default.
                if (port_digits) {
                    if (port_value > 65535)
                        return core::error("invalid port: over 65535");
                    if (default_port(url.scheme) == port_value)
                        url.port.reset();
                    else
                        url.port = std::uint16_t(port_value);
                }
                state = State::PathStart;
                --p;
            } else {
                // 3.
                return core::error("invalid port: not a number");
            }
            break;
        case State::File:
            // A file URL always has a host, empty by default.
            url.scheme = "file";
            url.host = Host{HostKind::Empty, ""};
            if (!at_eof && (c == '/' || c == '\\')) {
                state = State::FileSlash;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileSlash:
            if (!at_eof && (c == '/' || c == '\\')) {
                state = State::FileHost;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileHost:
            if (at_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (windows_drive_letter(buffer)) {
                    // A drive letter is no host: the buffer is the path's first segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = Host{HostKind::Empty, ""};
                    state = State::PathStart;
                } else {
                    auto host = LG_TRY(parse_host(buffer, true));
                    if (host.text == "localhost")
                        host = Host{HostKind::Empty, ""};
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += c;
            }
            break;
        case State::PathStart:
            if (special) {
                // 1. A special URL's path always starts with a slash.
                state = State::Path;
                if (at_eof || (c != '/' && c != '\\'))
                    --p;
            } else if (!at_eof && c == '?') {
                // 2. Any other URL's path may stay empty before a query or a fragment.
                url.query.emplace();
                state = State::Query;
            } else if (!at_eof && c == '#') {
                // 3.
                url.fragment.emplace();
                state = State::Fragment;
            } else if (!at_eof) {
                // 4.
                state = State::Path;
                if (c != '/')
                    --p;
            }
            break;
        case State::Path:
            if (at_eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                // 1. The end of a segment: ".." goes up, "." stays, others are appended.
                bool const slash = !at_eof && (c == '/' || (special && c == '\\'));
                if (double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (single_dot(buffer)) {
                    if (!slash)
                        url.path.emplace_back();
                } else {
                    if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (!at_eof && c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (!at_eof && c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                }
            } else {
                // 2. Percent-encoded with the path set, up to the segment's end at once.
                auto const end = std::min(input.find_first_of(special ? "/\\?#" : "/?#", p), n);
                percent_encode(buffer, std::string_view(input).substr(p, end - p), Set::Path);
                p = end - 1;
            }
            break;
        case State::OpaquePath:
            if (!at_eof && c == '?') {
                url.query.emplace();
                state = State::Query;
            } else if (!at_eof && c == '#') {
                url.fragment.emplace();
                state = State::Fragment;
            } else if (!at_eof) {
                percent_encode(url.opaque, c, Set::C0Control);
            }
            break;
        case State::Query:
            if (at_eof || c == '#') {
                if (!at_eof) {
                    url.fragment.emplace();
                    state = State::Fragment;
                }
            } else {
                // Up to the fragment at once, percent-encoded with the (special-)query set.
                auto const end = std::min(input.find('#', p), n);
                percent_encode(*url.query, std::string_view(input).substr(p, end - p),
                               special ? Set::SpecialQuery : Set::Query);
                p = end - 1;
            }
            break;
        case State::Fragment:
            // The rest of the link at once.
            if (!at_eof) {
                percent_encode(*url.fragment, std::string_view(input).substr(p), Set::Fragment);
                p = n - 1;
            }
            break;
        }
        if (at_eof && p >= n)
            break;
    }
    return url;
}

} // namespace routing::url
