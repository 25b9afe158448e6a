/*
 * Tests how stored rules are parsed, normalised, ordered and matched against links, and how the
 * `Router` reads them from a SQLite file that other clients also write. `link_rule` makes one
 * stored row whose position defaults to its id, and `winner` reduces a decision to the winning
 * application's name, or "" for no match. The parameterised `DomainMatching` table covers the
 * domain, host, prefix and regex matchers case by case. The other tests cover normalisation and
 * refusal messages, reasons in words, URL parsing, broken or slow rules being skipped with a
 * warning, and the ordering of matches. The `Database` fixture runs the program's migrations, or
 * only a leading part of them, and writes through the sqlite3 shell. This lets the tests check an
 * upgrade from an older schema and rows written outside the program.
 */
#include "program/program.h"
#include "routing/router.h"
#include "routing/schema.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace routing;

namespace {

// The value is pasted into the JSON without escaping, so the values used here contain no quote or
// backslash. The doubled braces are literal braces in the format string.
std::string domain(std::string_view value) {
    return fmt::format(R"([{{"type":"domain","value":"{}"}}])", value);
}

// Positioned by its id unless told otherwise.
StoredRule link_rule(std::int64_t id, std::string matchers, std::string application = "",
                     std::optional<std::int64_t> position = -1) {
    // The rule is named "rule N", is an active link rule, and goes to "App N" unless an
    // application is given. The sentinel -1 makes the position equal to the id, so link_rule(3, m)
    // has position 3. An explicit std::nullopt leaves the rule with no position.
    return {id,
            fmt::format("rule {}", id),
            "link",
            std::move(matchers),
            application.empty() ? fmt::format("App {}", id) : application,
            true,
            position == -1 ? id : position};
}

// The application a URL goes to under these rules; "" for the default handler.
std::string winner(RuleSet const& set, std::string_view url, Warn const& warn = {}) {
    // A URL that does not parse gives "?", which cannot equal an application name or "", so the
    // case fails visibly.
    auto link = parse_link(url);
    EXPECT_TRUE(link) << url;
    if (!link)
        return "?";
    auto found = set.decide(*link, Scope::Winner, warn);
    // Under `Scope::Winner` the winner is the first match, and an empty result means the default
    // handler.
    return found.empty() ? "" : found.front().rule->application;
}

struct Case {
    char const* what;
    std::string matchers;
    char const* url;
    bool matches;
};

class DomainMatching : public testing::TestWithParam<Case> {};

TEST_P(DomainMatching, DecidesAsAUserMeansIt) {
    auto const& c = GetParam();
    auto set = RuleSet::build({link_rule(1, c.matchers, "Chosen")});
    EXPECT_EQ(winner(set, c.url), c.matches ? "Chosen" : "") << c.what;
}

// The cases are named "case0", "case1" and so on by their index, because the descriptions contain
// spaces that test names cannot hold, and `what` is printed on failure instead. The table shows
// several rules: a domain matches itself and whole labels before it, but not a name that merely
// ends in the same letters. Underscore and percent are never wildcards. Unicode and punycode forms
// compare as one. A rule's port must equal the link's port or its scheme's default, and a scheme
// with no known default port does not match a port rule.
INSTANTIATE_TEST_SUITE_P(
    Table, DomainMatching,
    testing::Values(
        Case{"the domain itself", domain("github.com"), "https://github.com/x", true},
        Case{"a subdomain", domain("github.com"), "https://www.github.com/x", true},
        Case{"another subdomain", domain("github.com"), "https://gist.github.com/y", true},
        Case{"a name that only ends in the same letters", domain("github.com"), "https://notgithub.com/",
             false},
        Case{"a part of the domain", domain("github.com"), "https://hub.com/z", false},
        Case{"a host occurring inside the domain", domain("microsoft.com"), "https://t.co/x", false},
        Case{"a parent of the domain", domain("gist.github.com"), "https://github.com/", false},
        Case{"mailto has no host", domain("github.com"), "mailto:someone@github.com", false},
        Case{"file has no host", domain("localhost"), "file:///etc/hosts", false},
        Case{"data has no host", domain("text"), "data:text/plain,github.com", false},
        Case{"a host that is a word of the stored JSON", domain("github.com"), "https://value/", false},
        Case{"another such word", domain("github.com"), "https://domain/", false},
        Case{"underscore is literal, not a wildcard", domain("my_host.example"), "https://myXhost.example/",
             false},
        Case{"underscore in a real host", domain("my_host.example"), "https://my_host.example/", true},
        Case{"percent is refused, never a wildcard", domain("git%.com"), "https://github.com/", false},
        Case{"upper-case rule", domain("GitHub.COM"), "https://github.com/", true},
        Case{"upper-case link", domain("github.com"), "HTTPS://WWW.GITHUB.COM/", true},
        Case{"wildcard prefix dropped", domain("*.github.com"), "https://github.com/", true},
        Case{"leading dot dropped", domain(".github.com"), "https://api.github.com/", true},
        Case{"trailing dot on the rule", domain("github.com."), "https://github.com/", true},
        Case{"trailing dot on the link", domain("github.com"), "https://www.github.com./", true},
        Case{"blanks around the rule", domain("  github.com "), "https://github.com/", true},
        Case{"IDN rule, punycode link", domain("bücher.example"), "https://xn--bcher-kva.example/", true},
        Case{"IDN rule, Unicode link", domain("BÜCHER.example"), "https://www.bücher.example/", true},
        Case{"punycode rule, Unicode link", domain("xn--bcher-kva.example"), "https://bücher.example/", true},
        Case{"rule without port, any port", domain("localhost"), "http://localhost:8080/", true},
        Case{"rule with port, same port", domain("localhost:8080"), "http://localhost:8080/", true},
        Case{"rule with port, other port", domain("localhost:8080"), "http://localhost:3000/", false},
        Case{"rule with port, scheme's default port", domain("example.com:443"), "https://www.example.com/",
             true},
        Case{"rule with port, link without a known port", domain("example.com:443"), "gopher://example.com/",
             false},
        Case{"IPv6 literal", domain("[::1]:8080"), "http://[::1]:8080/", true},
        Case{"host kind: that host", R"([{"type":"host","value":"github.com"}])", "https://github.com/",
             true},
        Case{"host kind: not its subdomains", R"([{"type":"host","value":"github.com"}])",
             "https://www.github.com/", false},
        Case{"prefix: scheme and host without case",
             R"([{"type":"prefix","value":"https://github.com/org/"}])", "HTTPS://GitHub.com/org/repo", true},
        Case{"prefix: the path with case", R"([{"type":"prefix","value":"https://github.com/org/"}])",
             "https://github.com/Org/repo", false},
        Case{"prefix: longer than the link", R"([{"type":"prefix","value":"https://github.com/org/"}])",
             "https://github.com/", false},
        Case{"regex anywhere in the URL", R"([{"type":"regex","value":"github\\.com/[^/]+/pull/\\d+"}])",
             "https://github.com/a/pull/12", true},
        Case{"regex not matching", R"([{"type":"regex","value":"github\\.com/[^/]+/pull/\\d+"}])",
             "https://github.com/a/issues/12", false},
        Case{"second matcher of the rule",
             R"([{"type":"domain","value":"a.com"},{"type":"domain","value":"b.com"}])", "https://b.com/",
             true},
        Case{"empty matcher list", "[]", "https://github.com/", false}),
    [](testing::TestParamInfo<Case> const& info) { return fmt::format("case{}", info.index); });

TEST(Routing, OnlyActiveLinkRulesTakePartAndTheUsersOrderDecides) {
    // An inactive rule and a rule of type "file" match the same host, yet neither may appear in
    // the result.
    auto inactive = link_rule(1, domain("github.com"), "Inactive");
    inactive.active = false;
    auto file = link_rule(2, domain("github.com"), "File");
    file.type = "file";
    // The positions are 30 for id 3 and 20 for id 4, and id 5 has none, so the order by position
    // is Fourth, Third, then Unpositioned.
    auto set = RuleSet::build({inactive, file, link_rule(3, domain("github.com"), "Third", 30),
                               link_rule(4, domain("github.com"), "Fourth", 20),
                               link_rule(5, domain("www.github.com"), "Unpositioned", std::nullopt)});
    // Position 20 comes before 30 whatever the ids; a rule without a position comes last.
    EXPECT_EQ(winner(set, "https://www.github.com/"), "Fourth");
    // `Scope::All` returns every matching rule in that order, each with its own reason. That is
    // three matches, because the inactive rule and the file rule are left out.
    auto all = set.decide(*parse_link("https://www.github.com/"), Scope::All);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].rule->application, "Fourth");
    EXPECT_EQ(all[0].reason, "the link's host www.github.com is a subdomain of github.com");
    EXPECT_EQ(all[1].rule->application, "Third");
    EXPECT_EQ(all[2].rule->application, "Unpositioned");
    EXPECT_EQ(all[2].reason, "the link's host is www.github.com");

    // Neither rule has a position, and id 8 wins even though it is listed after id 9. So the tie
    // goes by id, not by the order given to `build`.
    EXPECT_EQ(winner(RuleSet::build({link_rule(9, domain("a.com"), "Nine", std::nullopt),
                                     link_rule(8, domain("a.com"), "Eight", std::nullopt)}),
                     "https://a.com/"),
              "Eight");
}

TEST(Routing, ALaterRegexRuleDoesNotBeatAnEarlierDomainRule) {
    // The regex "." matches any link, but it has position 2, so the domain rule at position 1
    // still comes first for github.com. On other hosts the regex rule stays the only match.
    auto set = RuleSet::build({link_rule(1, R"([{"type":"regex","value":"."}])", "Regex", 2),
                               link_rule(2, domain("github.com"), "Domain", 1)});
    EXPECT_EQ(winner(set, "https://github.com/"), "Domain");
    EXPECT_EQ(winner(set, "https://example.com/"), "Regex");
}

// `check_matcher` returns either the form to store or a refusal. For example, " *.GitHub.com. " is
// trimmed, loses "*." and the trailing dot, and is lower-cased to "github.com". A prefix
// lower-cases only its scheme and host, and a regex is stored as written.
TEST(Routing, MatcherValuesAreNormalisedOrRefusedWithAReason) {
    struct Check {
        char const* kind;
        std::string value;
        std::string expected; // the stored form, or the start of the refusal
        bool ok;
    };
    std::vector<Check> const checks{
        {"domain", " *.GitHub.com. ", "github.com", true},
        {"domain", "Bücher.example", "xn--bcher-kva.example", true},
        {"domain", "LOCALHOST:8080", "localhost:8080", true},
        {"domain", "[::1]:80", "[::1]:80", true},
        {"domain", "r3---sn-abc.googlevideo.com", "r3---sn-abc.googlevideo.com", true},
        {"host", "WWW.Example.com", "www.example.com", true},
        {"prefix", "HTTPS://GitHub.com/Org/", "https://github.com/Org/", true},
        {"regex", "github\\.com/(?i)PULL", "github\\.com/(?i)PULL", true},
        {"domain", "", "Enter a value", false},
        {"domain", "   ", "Enter a value", false},
        {"domain", "a b.com", "\u201ca b.com\u201d is not a valid host name", false},
        {"domain", "exa%mple.com", "\u201cexa%mple.com\u201d is not a valid host name", false},
        {"domain", "https://github.com/x", "\u201chttps://github.com/x\u201d is not a host name", false},
        {"domain", "github.com:99999", "\u201cgithub.com:99999\u201d is not a host with a valid port", false},
        {"host", "*.github.com", "\u201c*.github.com\u201d is not a valid host name", false},
        {"domain", "github..com", "\u201cgithub..com\u201d is not a valid host name", false},
        {"domain", "kn-..:9", "\u201ckn-..:9\u201d is not a valid host name", false},
        {"domain", "git\x01hub.com", "The value contains a control character", false},
        {"domain", std::string(10000, 'a'), "The value is longer than 2048 characters", false},
        {"regex", "a\xf0\xf0", "The value is not valid UTF-8", false},
        {"prefix", "github.com/org", "\u201cgithub.com/org\u201d does not start with a scheme", false},
        {"regex", "github.com/(",
         "Not a valid regular expression: a parenthesis ( or ) without its partner at the end", false},
        {"regex", "[a", "Not a valid regular expression: missing closing bracket ] at the end", false},
        {"regex", "a)b",
         "Not a valid regular expression: a parenthesis ( or ) without its partner near character 2", false},
        {"regex", "\u00e9{2,1}x",
         "Not a valid regular expression: a repeat count {min,max} whose max is less than its min near "
         "character 7",
         false},
        {"regex", "[z-a]",
         "Not a valid regular expression: a range [x-y] whose first character comes after its last near "
         "character 4",
         false},
        {"glob", "x", "Unknown matcher kind \u201cglob\u201d", false},
    };
    for (auto const& c : checks) {
        auto r = check_matcher(c.kind, c.value);
        // Values are cut to 40 characters in the message because one case is 10000 characters
        // long.
        ASSERT_EQ(r.has_value(), c.ok) << c.kind << " " << c.value.substr(0, 40);
        if (c.ok)
            EXPECT_EQ(*r, c.expected);
        else
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    }
}

TEST(Routing, ReasonsSayInWordsWhyALinkMatched) {
    struct Case {
        MatcherKind kind;
        std::string value;
        std::string url;
        std::string reason;
    };
    std::vector<Case> const cases{
        {MatcherKind::Domain, "github.com", "https://github.com/x", "the link's host is github.com"},
        {MatcherKind::Host, "github.com", "https://GitHub.com/x", "the link's host is github.com"},
        {MatcherKind::Domain, "github.com", "https://gist.github.com/x",
         "the link's host gist.github.com is a subdomain of github.com"},
        {MatcherKind::Domain, "example.com:8443", "https://a.example.com:8443/",
         "the link's host a.example.com is a subdomain of example.com, port 8443"},
        {MatcherKind::Host, "example.com:443", "https://example.com/",
         "the link's host is example.com, port 443"},
        {MatcherKind::Prefix, "https://github.com/org/", "https://github.com/org/x",
         "the link starts with https://github.com/org/"},
        {MatcherKind::Regex, "/pull/\\d+", "https://github.com/o/r/pull/1",
         "the link matches the regular expression /pull/\\d+"},
    };
    for (auto const& c : cases) {
        // `compile` and `matches` are called directly. The reason is written through the pointer
        // only when there is a match, and a rule with a port adds ", port N" to it.
        auto m = compile(c.kind, c.value);
        ASSERT_TRUE(m) << c.value << ": " << m.error();
        auto link = parse_link(c.url);
        ASSERT_TRUE(link) << c.url;
        std::string reason;
        ASSERT_EQ(matches(*m, *link, &reason), Outcome::Match) << c.value << " " << c.url;
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(Routing, TextsThatAreNotAbsoluteUrlsAreRefused) {
    // Empty text, a bare host, a relative path, a missing scheme, a blank inside the host and a
    // control character are each refused.
    for (auto text :
         {"", "github.com", "/relative/path", "://x", "https://exa mple.com/", "https://a\x01.com/"})
        EXPECT_FALSE(parse_link(text)) << text;
    // The leading blanks do not stop parsing, the host is lower-cased and the port is read from
    // the text, while `text` keeps the input unchanged.
    auto link = parse_link("  https://Example.COM:8443/Path?q#f");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->host, "example.com");
    EXPECT_EQ(link->port, 8443);
    EXPECT_EQ(link->text, "  https://Example.COM:8443/Path?q#f"); // kept as given
}

TEST(Routing, BrokenStoredRulesAreSkippedWithARecordAndTheRestStillRoute) {
    std::vector<std::string> warnings;
    Warn warn = [&](std::string const& w) { warnings.push_back(w); };
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // The matchers are, in turn, not an array, an array without objects, not JSON, 5000 levels
    // deep, missing a value, of an unknown kind, and an invalid regex. Only rule 8 survives.
    auto set = RuleSet::build(
        {link_rule(1, "{}"), link_rule(2, "[1, \"x\"]"), link_rule(3, "not json"), link_rule(4, deep),
         link_rule(5, R"([{"type":"domain"}])"), link_rule(6, R"([{"type":"glob","value":"*"}])"),
         link_rule(7, R"([{"type":"regex","value":"("}])"), link_rule(8, domain("github.com"), "Good")},
        warn);
    EXPECT_EQ(winner(set, "https://github.com/"), "Good");
    EXPECT_EQ(set.size(), 1u);
    // There are seven broken rows, and the count is a lower bound because one row may give more
    // than one warning. Each warning names its row by "rule N".
    EXPECT_GE(warnings.size(), 7u);
    for (auto const& w : warnings)
        EXPECT_NE(w.find("rule "), std::string::npos) << w;
}

TEST(Routing, ARegexThatBacktracksWithoutEndIsCutOffAndSkipped) {
    std::vector<std::string> warnings;
    auto set =
        RuleSet::build({link_rule(1, R"([{"type":"regex","value":"^https://example\\.com/(a+)+$"}])", "Slow"),
                        link_rule(2, domain("example.com"), "Fallback")});
    // The trailing '!' stops `$` from matching after the 64 a's, so the nested `(a+)+` backtracks
    // until the matching is cut off. The slow rule then counts as no match, and the domain rule at
    // position 2 wins.
    auto const url = "https://example.com/" + std::string(64, 'a') + "!";
    EXPECT_EQ(winner(set, url, [&](std::string const& w) { warnings.push_back(w); }), "Fallback");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("took too long"), std::string::npos);
}

// A database as the previous version left it: migration 1 only, with rules in it.
struct Database {
    TempDir home;
    fs::path dir = home.path / "config";
    fs::path file = dir / "lark-gate.db";

    // Each call runs the facility's load on the given list, so a leading part of the program's
    // migrations rebuilds an older schema, and a later call with the whole list applies the rest.
    void migrate(std::vector<services::Migration> list) {
        services::SqlFacility sql({{"sqlite:lark-gate.db", std::move(list)}});
        sql.set_config_dir(dir);
        auto r = sql.load("sqlite:lark-gate.db");
        ASSERT_TRUE(r) << r.error();
    }
    // Through Debian's own sqlite3 shell, the way another client would write.
    void shell(std::string const& sql) {
        // The path is in single quotes and the SQL in double quotes, so any double quote inside
        // the SQL has to reach the shell as \", which is why the tests write \\\" in C++.
        auto const command = fmt::format("sqlite3 '{}' \"{}\"", file.string(), sql);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The first column of every row is joined with '|', a SQL NULL reads as "NULL", and a
    // statement that does not prepare gives "".
    std::string text(std::string const& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) {
                auto const* t = sqlite3_column_text(s, 0);
                out += (out.empty() ? "" : "|") + std::string(t ? reinterpret_cast<char const*>(t) : "NULL");
            }
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    }
};

TEST(RoutingDatabase, MigrationTwoKeepsTheOldOrderAndEveryRule) {
    Database db;
    // Only the first migration is applied, so the rows below are written without a position
    // column.
    db.migrate({program::rules_migrations().front()});
    db.shell(
        "INSERT INTO rules (name, type, matchers, application, created_at, updated_at) VALUES "
        "('old', 'link', '[{\\\"type\\\":\\\"domain\\\",\\\"value\\\":\\\"github.com\\\"}]', 'Oldest', "
        "'2024-01-01 00:00:00', '2024-01-02 00:00:00'), "
        "('new', 'link', '[{\\\"type\\\":\\\"domain\\\",\\\"value\\\":\\\"www.github.com\\\"}]', 'Newer', "
        "'2024-01-01 00:00:00', '2024-01-02 00:00:00')");
    // Running the full list afterwards applies migrations 2 to 6 over the rows already stored.
    db.migrate(program::rules_migrations());
    EXPECT_EQ(db.text("SELECT version || ':' || description FROM _schema_migrations ORDER BY version"),
              "1:Create Rules Table v1|2:Add rule position|3:Add rewrites|4:Add rule conditions|5:Add picker "
              "choices|"
              "6:Add recent links");
    // The picker's choices start empty; the rules are untouched by them.
    EXPECT_EQ(db.text("SELECT count(*) FROM picker_choices"), "0");
    // Migration 2 fills each position from the id, 1@1 and 2@2, and leaves `updated_at` as it was.
    EXPECT_EQ(db.text("SELECT id || '@' || position || ' ' || updated_at FROM rules ORDER BY id"),
              "1@1 2024-01-02 00:00:00|2@2 2024-01-02 00:00:00");
    EXPECT_EQ(db.text("SELECT matchers FROM rules WHERE id = 1"),
              R"([{"type":"domain","value":"github.com"}])");

    Router router(db.file);
    auto d = router.decide("https://www.github.com/x", Scope::All);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->matches.size(), 2u);
    EXPECT_EQ(d->matches[0].rule->application, "Oldest");

    // Reordering is not an edit of the rule; editing still stamps it.
    db.shell("UPDATE rules SET position = 5 WHERE id = 1");
    EXPECT_EQ(db.text("SELECT updated_at FROM rules WHERE id = 1"), "2024-01-02 00:00:00");
    EXPECT_EQ(router.decide("https://www.github.com/x", Scope::Winner)->matches[0].rule->application,
              "Newer");
    // Changing the name, unlike changing the position, stamps `updated_at` anew.
    db.shell("UPDATE rules SET name = 'renamed' WHERE id = 1");
    EXPECT_NE(db.text("SELECT updated_at FROM rules WHERE id = 1"), "2024-01-02 00:00:00");
}

TEST(RoutingDatabase, RowsWrittenByAnotherClientTakePartInTheNextDecision) {
    Database db;
    db.migrate(program::rules_migrations());
    Router router(db.file);
    // This first decision reads the rules, and they are empty.
    EXPECT_TRUE(router.decide("https://example.com/", Scope::Winner)->matches.empty());
    // No answer without the file's change counter: the rules were just read.
    ASSERT_TRUE(router.decide_now("https://example.com/", Scope::Winner).has_value());

    // Version-1 columns only, as an older client writes: no position.
    db.shell("INSERT INTO rules (name, type, matchers, application) VALUES "
             "('shell', 'link', '[{\\\"type\\\":\\\"domain\\\",\\\"value\\\":\\\"example.com\\\"}]', "
             "'FromShell')");
    // After the shell's write, `decide_now` has no answer, and the following `decide` reads the
    // rules again and finds the new row.
    EXPECT_FALSE(router.decide_now("https://example.com/", Scope::Winner).has_value());
    auto d = router.decide("https://example.com/", Scope::Winner);
    ASSERT_TRUE(d && d->matches.size() == 1);
    EXPECT_EQ(d->matches[0].rule->application, "FromShell");
    // A row written without a position stays without one, since nothing fills it in on read.
    EXPECT_FALSE(d->matches[0].rule->position.has_value());

    // Malformed JSON past the table's check, then a deactivation: neither breaks routing.
    db.shell("PRAGMA ignore_check_constraints = 1; INSERT INTO rules (name, type, matchers, application, "
             "position) "
             "VALUES ('broken', 'link', '[{oops', 'Broken', 0)");
    d = router.decide("https://example.com/", Scope::Winner);
    ASSERT_TRUE(d && d->matches.size() == 1);
    EXPECT_EQ(d->matches[0].rule->application, "FromShell");
    // Turning the rule off in the database is enough for the next decision to find no match.
    db.shell("UPDATE rules SET active = 0 WHERE name = 'shell'");
    EXPECT_TRUE(router.decide("https://example.com/", Scope::Winner)->matches.empty());
    EXPECT_EQ(db.text("SELECT count(*) FROM rules"), "2"); // nothing stored was touched
}

TEST(RoutingDatabase, TheAnswerNamesTheWinnerTheReasonAndTheOthers) {
    Database db;
    db.migrate(program::rules_migrations());
    db.shell("INSERT INTO rules (name, type, matchers, application, position) VALUES "
             "('GitHub', 'link', '[{\\\"type\\\":\\\"domain\\\",\\\"value\\\":\\\"github.com\\\"}]', "
             "'Firefox', 1), "
             "('Gists', 'link', '[{\\\"type\\\":\\\"host\\\",\\\"value\\\":\\\"gist.github.com\\\"}]', "
             "'Chromium', 2)");
    Router router(db.file);
    // Both rules match gist.github.com. "GitHub" at position 1 wins, and "Gists" is kept as the
    // second match with its own reason.
    auto d = router.decide("https://gist.github.com/y", Scope::All);
    ASSERT_TRUE(d);
    auto j = to_json(*d);
    EXPECT_EQ(j["url"], "https://gist.github.com/y");
    EXPECT_EQ(j["host"], "gist.github.com");
    EXPECT_EQ(j["application"], "Firefox");
    EXPECT_EQ(j["reason"], "the link's host gist.github.com is a subdomain of github.com");
    EXPECT_EQ(j["rule"]["name"], "GitHub");
    // The winning matcher is reported as the stored JSON object, with its keys in their order.
    EXPECT_EQ(j["rule"]["matcher"],
              nlohmann::ordered_json::parse(R"({"type":"domain","value":"github.com"})"));
    ASSERT_EQ(j["matches"].size(), 2u);
    EXPECT_EQ(j["matches"][1]["name"], "Gists");
    EXPECT_EQ(j["matches"][1]["reason"], "the link's host is gist.github.com");

    // A link that is not wrapped gives an empty `unwrapped` list and a null `unwrapStopped`.
    EXPECT_EQ(j["unwrapped"], nlohmann::ordered_json::array());
    EXPECT_TRUE(j["unwrapStopped"].is_null());

    // The rule is chosen for the link inside a wrapper, and that is the link opened.
    auto const wrapped = "https://l.facebook.com/l.php?u=https%3A%2F%2Fgist.github.com%2Fy&h=AT0";
    auto inside = to_json(*router.decide(wrapped, Scope::All));
    EXPECT_EQ(inside["url"], "https://gist.github.com/y");
    EXPECT_EQ(inside["given"], wrapped);
    EXPECT_EQ(inside["application"], "Firefox");
    EXPECT_EQ(inside["unwrapped"],
              nlohmann::ordered_json::parse(R"([{"by":"Facebook","url":"https://gist.github.com/y"}])"));
    // A target that is not http or https is not followed. The link stays as given, no rule
    // applies, and `unwrapStopped` says why.
    auto const kept = "https://l.facebook.com/l.php?u=file%3A%2F%2F%2Fetc%2Fpasswd";
    auto as_given = to_json(*router.decide(kept, Scope::Winner));
    EXPECT_EQ(as_given["url"], kept);
    EXPECT_TRUE(as_given["application"].is_null());
    EXPECT_EQ(
        as_given["unwrapStopped"],
        "the Facebook link has a target \u201cfile:///etc/passwd\u201d that is not an http or https link");

    // A mailto link has no host for a domain rule to match, so there is no application and no
    // rule, and the reason says so in words.
    auto none = to_json(*router.decide("mailto:a@github.com", Scope::All));
    EXPECT_TRUE(none["application"].is_null());
    EXPECT_TRUE(none["rule"].is_null());
    EXPECT_EQ(none["reason"], "no rule matches this link");
    // Text that does not parse makes `decide` itself fail, and the error quotes the text.
    EXPECT_EQ(router.decide("not a link", Scope::Winner).error(),
              "\u201cnot a link\u201d is not a link: a link begins with its scheme, such as https://");
}

} // namespace
