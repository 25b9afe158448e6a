#include "routing/rule_set.h"
#include "routing/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace routing;

namespace {

// "FAIL" stands for a failure.
struct Expect {
    std::string input;
    std::string output;
};

std::string host_or_failure(std::string_view input, bool special = true) {
    auto host = url::parse_host(input, special);
    return host ? host->text : "FAIL";
}

std::string href_or_failure(std::string_view input) {
    auto parsed = url::parse(input);
    return parsed ? parsed->href() : "FAIL";
}

} // namespace

// The host parser's examples from the standard, and the notations a browser takes for one address.
TEST(UrlHost, ReadsHostsAsTheStandardsExamplesSay) {
    std::vector<Expect> const cases{
        {"EXAMPLE.COM", "example.com"},
        {"example%2Ecom", "example.com"},
        {"faß.example", "xn--fa-hia.example"},
        {"0", "0.0.0.0"},
        {"%30", "0.0.0.0"},
        {"0x", "0.0.0.0"},
        {"0xffffffff1", "FAIL"},
        {"[0:0::1]", "[::1]"},
        {"[0:0::1%5d]", "FAIL"},
        {"[0:0::%31]", "FAIL"},
        {"09", "FAIL"},
        {"example.255", "FAIL"},
        {"example^example", "FAIL"},
        // Full-width letters, a soft hyphen, the ideographic full stop: mapped away by UTS #46.
        {"ｇｉｔｈｕｂ.com", "github.com"},
        {"git\u00adhub.com", "github.com"},
        {"github\u3002com", "github.com"},
        {"M\u00dcNCHEN.de", "xn--mnchen-3ya.de"},
        // Hyphens and label lengths are not checked (CheckHyphens, VerifyDnsLength off).
        {"r3---sn-abc.example", "r3---sn-abc.example"},
        {"-a-.example", "-a-.example"},
        {std::string(64, 'a') + ".com", std::string(64, 'a') + ".com"},
        {"a..b", "a..b"},
        // Joiners only where the context rule allows them; punycode must decode.
        {"a\u200db.com", "FAIL"},
        {"xn--a.com", "FAIL"},
        {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
        {"\u00ad", "FAIL"},
        // Forbidden domain code points, also when percent-encoded.
        {"exa mple.com", "FAIL"},
        {"exa%20mple.com", "FAIL"},
        {"exa%2Fmple.com", "FAIL"},
        {"exa%25mple.com", "FAIL"},
        {"exa%00mple.com", "FAIL"},
        {"exa%FFmple.com", "FAIL"},
        {"a<b", "FAIL"},
        {"a|b", "FAIL"},
        {"a_b*c", "a_b*c"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(host_or_failure(c.input), c.output) << c.input;
}

TEST(UrlHost, OpaqueHostsOfOtherSchemesAreEncodedNotMapped) {
    EXPECT_EQ(host_or_failure("Ex%41mple", false), "Ex%41mple");
    EXPECT_EQ(host_or_failure("faß", false), "fa%C3%9F");
    EXPECT_EQ(host_or_failure("a b", false), "FAIL");
    EXPECT_EQ(host_or_failure("[::1]", false), "[::1]");
}

TEST(UrlHost, Ipv4InEveryNotationABrowserTakes) {
    std::vector<Expect> const cases{
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"0x7F.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"0x.0x.0x.0x", "0.0.0.0"},
        {"1.2.65535", "1.2.255.255"},
        {"4294967295", "255.255.255.255"},
        {"4294967296", "FAIL"},
        {"1.2.65536", "FAIL"},
        {"256.0.0.0", "FAIL"},
        {"1.2.3.4.5", "FAIL"},
        {"08", "FAIL"},
        {"0x1g", "0x1g"},
        {"1..2", "FAIL"},
        {"127.0.0.1..", "127.0.0.1.."},
        {"example.0x1", "FAIL"},
        {"1.example", "1.example"},
        {"example.0xg", "example.0xg"},
        {"１２７.０.０.１", "127.0.0.1"},
        {std::string(40, '0') + "1", "0.0.0.1"},
        {std::string(30, '9'), "FAIL"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(host_or_failure(c.input), c.output) << c.input;
}

TEST(UrlHost, Ipv6IsParsedAndWrittenCompressed) {
    std::vector<Expect> const cases{
        {"[::]", "[::]"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[2001:DB8::1]", "[2001:db8::1]"},
        {"[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"}, // the first of two equal runs
        {"[1:0:0:4:0:0:0:8]", "[1:0:0:4::8]"},             // the longest run
        {"[1:0:1:0:1:0:1:0]", "[1:0:1:0:1:0:1:0]"},        // single zeros stay
        {"[0:0:0:0:0:0:13.1.68.3]", "[::d01:4403]"},
        {"[::ffff:192.0.2.128]", "[::ffff:c000:280]"},
        {"[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
        {"[1:2:3:4:5:6:7:1.2.3.4]", "FAIL"},
        {"[::1.2.3]", "FAIL"},
        {"[::1.2.3.04]", "FAIL"},
        {"[::1.2.3.256]", "FAIL"},
        {"[1:2:3:4:5:6:7:8:9]", "FAIL"},
        {"[1:2:3:4:5:6:7]", "FAIL"},
        {"[1::2::3]", "FAIL"},
        {"[:1]", "FAIL"},
        {"[1:]", "FAIL"},
        {"[12345::]", "FAIL"},
        {"[::1%25eth0]", "FAIL"},
        {"[]", "FAIL"},
        {"[::1", "FAIL"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(host_or_failure(c.input), c.output) << c.input;
}

// The URL parser's examples from the standard (those without a base URL).
TEST(UrlParser, ReadsLinksAsTheStandardsExamplesSay) {
    std::vector<Expect> const cases{
        {"https:example.org", "https://example.org/"},
        {"https://////example.com///", "https://example.com///"},
        {"https://example.com/././foo", "https://example.com/foo"},
        {"hello:world", "hello:world"},
        {"https://example.com/../demo/", "https://example.com/demo/"},
        {"file:///C|/demo", "file:///C:/demo"},
        {"file:///C:/..", "file:///C:/"},
        {"file://loc%61lhost/", "file:///"},
        {"https://user:password@example.org/", "https://user:password@example.org/"},
        {"https://example.org/foo bar", "https://example.org/foo%20bar"},
        {"https://EXAMPLE.com/../x", "https://example.com/x"},
        {"https://ex ample.org/", "FAIL"},
        {"example", "FAIL"},
        {"https://example.com:demo", "FAIL"},
        {"http://[www.example.com]/", "FAIL"},
        {"https://example.org//", "https://example.org//"},
        {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
        {"https://example/%?%#%", "https://example/%?%#%"},
        {"https://example/%25?%25#%25", "https://example/%25?%25#%25"},
        {"urn:isbn:9780307476463", "urn:isbn:9780307476463"},
        {"https://localhost:8000/search?q=text#hello", "https://localhost:8000/search?q=text#hello"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(href_or_failure(c.input), c.output) << c.input;
}

TEST(UrlParser, SerialisesEachPartAsABrowserDoes) {
    std::vector<Expect> const cases{
        // Blanks and controls: trimmed at the ends, tabs and line breaks dropped anywhere.
        {" \x01https://example.com/ \x1f", "https://example.com/"},
        {"h\tt\ntp\rs://exa\tmple.com/a\tb", "https://example.com/ab"},
        // Slashes: missing, doubled, backwards after a special scheme.
        {"http:foo.com", "http://foo.com/"},
        {"http:\\\\foo.com\\", "http://foo.com/"},
        {"https:\\/\\/example.com\\a\\..\\b", "https://example.com/b"},
        {"foo://example.com\\a", "FAIL"}, // a backslash is no separator there, and no host character
        // Credentials: split at the first colon, the last "@" ends them.
        {"https://a@b@example.com/", "https://a%40b@example.com/"},
        {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
        {"https://:@example.com/", "https://example.com/"},
        {"https://evil.example\\@github.com/", "https://evil.example/@github.com/"},
        // Ports: the scheme's default is dropped, leading zeros are fine.
        {"https://example.com:0443/", "https://example.com/"},
        {"http://example.com:443/", "http://example.com:443/"},
        {"https://example.com:/", "https://example.com/"},
        {"https://example.com:65535/", "https://example.com:65535/"},
        {"https://example.com:65536/", "FAIL"},
        {"https://example.com:1a/", "FAIL"},
        {"foo://example.com:80/", "foo://example.com:80/"},
        // Percent-encoding by part.
        {"https://example.com/a b'<>`{}^?a b'<>`#a b'<>`",
         "https://example.com/a%20b'%3C%3E%60%7B%7D^?a%20b%27%3C%3E`#a%20b'%3C%3E%60"},
        {"foo://h/?'", "foo://h/?'"},
        {"https://example.com/ä?ä#ä", "https://example.com/%C3%A4?%C3%A4#%C3%A4"},
        {"https://example.com/%2e%2E/a/.%2e/b", "https://example.com/b"},
        // Opaque paths and hosts of other schemes.
        {"mailto:Someone@Example.COM?subject=a b", "mailto:Someone@Example.COM?subject=a%20b"},
        {"Foo://Example.COM/Path", "foo://Example.COM/Path"},
        {"foo:/.//p", "foo:/.//p"},
        {"foo://", "foo://"},
        // A host then a query or a fragment: no path, so no slash, unlike a special URL.
        {"slack://channel?team=T1&id=C2", "slack://channel?team=T1&id=C2"},
        {"foo://h#f", "foo://h#f"},
        {"foo://h:8?q", "foo://h:8?q"},
        {"https://h?q", "https://h/?q"},
        // Missing hosts.
        {"https://", "FAIL"},
        {"https://user@/", "FAIL"},
        {"https://:443/", "FAIL"},
        {"file://example.com:80/", "FAIL"},
        {"file://localhost/etc", "file:///etc"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(href_or_failure(c.input), c.output) << c.input;
}

TEST(UrlParser, RefusalsGiveTheParsersReason) {
    std::vector<Expect> const cases{
        {"https://exa mple.com/", "invalid host: forbidden code point"},
        {"https://example.com:99999/", "invalid port: over 65535"},
        {"https://example.com:8x/", "invalid port: not a number"},
        {"example.com", "a link begins with its scheme"},
        {"https://1.2.3.4.5/", "more than four parts"},
        {"https://[1::2::3]/", "invalid IPv6 address: more than one ::"},
        {"https://xn--a.com/", "not valid punycode"},
        {"https://user@/", "missing"},
    };
    for (auto const& c : cases) {
        auto link = parse_link(c.input);
        ASSERT_FALSE(link) << c.input;
        EXPECT_NE(link.error().find(c.output), std::string::npos) << link.error();
    }
}

// What a rule sees of the links the report names: the host a browser opens.
TEST(UrlLinks, RulesSeeTheHostABrowserOpens) {
    struct Case {
        char const* given;
        char const* host;
        int port;
        char const* href;
    };
    std::vector<Case> const cases{
        {"https://evil.example\\@github.com/", "evil.example", 443, "https://evil.example/@github.com/"},
        {"https://git\thub.com/", "github.com", 443, "https://github.com/"},
        {"https://github.com/\nx", "github.com", 443, "https://github.com/x"},
        {"https://0x7f.1/", "127.0.0.1", 443, "https://127.0.0.1/"},
        {"https://127.1/", "127.0.0.1", 443, "https://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:13.1.68.3]/", "[::d01:4403]", 80, "http://[::d01:4403]/"},
        {"https://github%2Ecom/", "github.com", 443, "https://github.com/"},
        {"https://ｇｉｔｈｕｂ.com/", "github.com", 443, "https://github.com/"},
        {"https://git\u00adhub.com/", "github.com", 443, "https://github.com/"},
        {"http:foo.com", "foo.com", 80, "http://foo.com/"},
        {"http:\\\\foo.com\\", "foo.com", 80, "http://foo.com/"},
        {"https://github.com.:8443/", "github.com", 8443, "https://github.com.:8443/"},
        {"ssh://Git@GitHub.com:22/x", "github.com", 22, "ssh://Git@GitHub.com:22/x"},
        {"mailto:a@github.com", "", -1, "mailto:a@github.com"},
        {"file:///etc/hosts", "", -1, "file:///etc/hosts"},
    };
    for (auto const& c : cases) {
        auto link = parse_link(c.given);
        ASSERT_TRUE(link) << c.given << ": " << link.error();
        EXPECT_EQ(link->host, c.host) << c.given;
        EXPECT_EQ(link->port, c.port) << c.given;
        EXPECT_EQ(link->href, c.href) << c.given;
        EXPECT_EQ(link->text, c.given);
        EXPECT_EQ(link->href.substr(0, link->authority_end).find('/', link->scheme.size() + 3),
                  std::string::npos);
    }
}

TEST(UrlLinks, ACraftedLinkNeverTakesAnotherHostsRule) {
    auto const rule = [](std::int64_t id, std::string type, std::string value, std::string app) {
        return StoredRule{id,     fmt::format("rule {}", id),
                          "link", fmt::format(R"([{{"type":"{}","value":"{}"}}])", type, value),
                          app,    true,
                          id};
    };
    auto const set =
        RuleSet::build({rule(1, "prefix", "https://github.com/org/", "Org"),
                        rule(2, "domain", "github.com", "GitHub"), rule(3, "host", "127.0.0.1", "Local")});
    auto const winner = [&](std::string_view text) {
        auto link = parse_link(text);
        EXPECT_TRUE(link) << text;
        auto found = link ? set.decide(*link, Scope::Winner) : std::vector<Match>{};
        return found.empty() ? std::string() : found.front().rule->application;
    };
    for (auto text : {"https://evil.example\\@github.com/", "https://github.com@evil.example/",
                      "https://github.com%2F@evil.example/", "https://evil.example/https://github.com/org/",
                      "https://github.com.evil.example/org/"})
        EXPECT_EQ(winner(text), "") << text;
    for (auto text :
         {"https://git\thub.com/", "https://ｇｉｔｈｕｂ.com/", "https://git\u00adhub.com/",
          "https://github%2Ecom/", "http:github.com", "http:\\\\github.com\\", "HTTPS://GITHUB.COM./",
          "https://github.com\\@evil.example"}) // the backslash ends the host there
        EXPECT_EQ(winner(text), "GitHub") << text;
    // Prefixes compare the link as a browser reads it: dot segments resolved, the host mapped.
    EXPECT_EQ(winner("https://GITHUB.com:443/org/x"), "Org");
    EXPECT_EQ(winner("https://github.com/org/../elsewhere"), "GitHub");
    EXPECT_EQ(winner("https://github.com/x/../org/y"), "Org");
    for (auto text : {"https://0x7f.1/", "https://127.1/", "https://2130706433/", "https://0177.0.0.1/"})
        EXPECT_EQ(winner(text), "Local") << text;
}

TEST(UrlLinks, RuleValuesAreNormalisedAsLinksAre) {
    std::vector<Expect> const cases{
        {"domain|ｇｉｔｈｕｂ.com", "github.com"},
        {"domain|*.GitHub.com.", "github.com"},
        {"host|127.1", "127.0.0.1"},
        {"host|0x7f.0.0.1:8080", "127.0.0.1:8080"},
        {"host|[0:0::1]", "[::1]"},
        {"host|[::1]:8080", "[::1]:8080"},
        {"domain|münchen.de", "xn--mnchen-3ya.de"},
        {"domain|1.2.3.999", "FAIL"},
        {"domain|exa mple.com", "FAIL"},
        {"prefix|HTTPS://GitHub.com:443/a b", "https://github.com/a%20b"},
        {"prefix|https://münchen.de/x", "https://xn--mnchen-3ya.de/x"},
        {"prefix|https://github.com", "https://github.com"},
        {"prefix|https://", "https://"},
        {"prefix|mailto:", "mailto:"},
        // Within the length limit as typed, past it once percent-encoded.
        {"prefix|https://a/" + std::string(1000, '"'), "FAIL"},
    };
    for (auto const& c : cases) {
        auto const bar = c.input.find('|');
        auto value = check_matcher(c.input.substr(0, bar), c.input.substr(bar + 1));
        EXPECT_EQ(value ? *value : "FAIL", c.output) << c.input;
    }
}
