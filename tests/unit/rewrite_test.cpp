/*
 * Tests that links are cleaned of tracking parameters and rewritten by stored patterns, and that
 * the router does both before any rule matches. Most tests call the pure functions directly:
 * `clean`, `compile_rewrite`, `Rewrites::build` and `rewrite`, each checked against a table of
 * cases. `link_of`, `rewrites_of` and `row` turn text and bare fields into the routing types and
 * collect parse errors and warnings as test failures. The `Database` fixture writes the schema
 * with raw SQL from the migration constants, so a test can leave out the rewrites' migration. The
 * `Router` tests then read that SQLite file, change it between calls, and check that `decide`
 * reads it again and that `decide_now` answers only when no unbounded pattern could run.
 */
#include "routing/clean.h"
#include "routing/rewrite.h"
#include "routing/router.h"
#include "routing/schema.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>
#include <vector>

using namespace routing;

namespace {

// On a parse failure this records a failure that carries the parser's error, then returns an empty
// `Link`, so a table loop goes on to its other cases. The error is only read in the failing
// branch.
Link link_of(std::string const& text) {
    auto link = parse_link(text);
    EXPECT_TRUE(link) << text << ": " << (link ? "" : link.error());
    return link ? *link : Link{};
}

// Removed names are compared as one joined string, as the cases show: {"utm_source", "utm_medium"}
// gives "utm_source, utm_medium", and an empty list gives "".
std::string names(std::vector<std::string> const& list) {
    return join_names(list);
}

// One cleaning case: the text given, the href expected after cleaning, and the removed parameter
// names as `names` joins them.
struct CleanCase {
    std::string given;
    std::string opened;
    std::string removed;
};

TEST(Clean, TakesOutTrackersAndKeepsEverythingElseByteForByte) {
    // A 64 KiB value sits before the tracker, so the case shows that length neither stops the
    // removal nor changes the bytes around it.
    std::string const big(64 * 1024, 'x');
    std::vector<CleanCase> const cases{
        {"https://example.com/p?utm_source=news&utm_medium=mail&id=7#frag", "https://example.com/p?id=7#frag",
         "utm_source, utm_medium"},
        // Repeated keys all go; the others keep their order.
        {"https://example.com/?b=2&fbclid=X&a=1&fbclid=Y&c", "https://example.com/?b=2&a=1&c",
         "fbclid, fbclid"},
        // A parameter without a value, in any case.
        {"https://example.com/?UTM_Source&q=1", "https://example.com/?q=1", "UTM_Source"},
        // Nothing left: no '?' left either; the fragment is never touched.
        {"https://example.com/a?gclid=1&dclid=2#utm_source=x", "https://example.com/a#utm_source=x",
         "gclid, dclid"},
        {"https://example.com/?msclkid=1&mc_eid=2&mc_cid=3&igshid=4&yclid=5&_hsenc=6&_hsmi=7&q=a+b",
         "https://example.com/?q=a+b", "msclkid, mc_eid, mc_cid, igshid, yclid, _hsenc, _hsmi"},
        // Empty pieces stay where they were.
        {"https://example.com/?a=1&&utm_id=2&b", "https://example.com/?a=1&&b", "utm_id"},
        // `si` only on the sites that use it as a share id.
        {"https://www.youtube.com/watch?v=abc&si=xyz", "https://www.youtube.com/watch?v=abc", "si"},
        {"https://youtu.be/abc?si=xyz&t=3", "https://youtu.be/abc?t=3", "si"},
        {"https://open.spotify.com/track/1?si=abc", "https://open.spotify.com/track/1", "si"},
        {"https://example.com/?si=1", "https://example.com/?si=1", ""},
        // A name written with an escape is the same name; a broken escape is never a tracker's name
        // and stays as it was.
        {"https://example.com/?utm%5Fsource=x&q=%ZZ", "https://example.com/?q=%ZZ", "utm_source"},
        {"https://example.com/?%zzfbclid=1&q=%", "https://example.com/?%zzfbclid=1&q=%", ""},
        // Look-alikes and other places are not parameters to remove.
        {"https://example.com/?utm_=1&myfbclid=2&fbclid_x=3",
         "https://example.com/?utm_=1&myfbclid=2&fbclid_x=3", ""},
        {"https://example.com/utm_source=x/?a=1", "https://example.com/utm_source=x/?a=1", ""},
        {"https://example.com/?", "https://example.com/?", ""},
        // Only http(s) links: other schemes mean their own query.
        {"mailto:a@example.com?utm_source=x", "mailto:a@example.com?utm_source=x", ""},
        {"https://example.com/?a=" + big + "&utm_source=z&b=1", "https://example.com/?a=" + big + "&b=1",
         "utm_source"},
    };
    for (auto const& c : cases) {
        auto const link = link_of(c.given);
        // The host is taken before cleaning, so the check below shows that cleaning never changes
        // the host the link was parsed to.
        auto const host = link.host;
        auto cleaned = clean(link);
        // Messages are cut to 120 characters so that the 64 KiB case does not flood the output.
        EXPECT_EQ(cleaned.link.href, c.opened) << c.given.substr(0, 120);
        EXPECT_EQ(names(cleaned.removed), c.removed) << c.given.substr(0, 120);
        EXPECT_EQ(cleaned.link.host, host);
        // `text` keeps the string exactly as given, while `href` holds the cleaned link that is
        // opened.
        EXPECT_EQ(cleaned.link.text, c.given);
    }
}

// The failure message is built only when the expectation fails, so `warnings.front()` is read only
// when there is at least one warning.
Rewrites rewrites_of(std::vector<StoredRewrite> rows) {
    std::vector<std::string> warnings;
    auto set = Rewrites::build(std::move(rows), [&](std::string const& w) { warnings.push_back(w); });
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    return set;
}

// Rows run in the order of the vector handed to `build`. The first and last fields are left at 0
// and empty, and `active` picks whether the row runs.
StoredRewrite row(std::string name, std::string pattern, std::string replacement, bool active = true) {
    return {0, std::move(name), std::move(pattern), std::move(replacement), active, std::nullopt};
}

struct RewriteCase {
    std::vector<StoredRewrite> rows;
    std::string given;
    std::string opened;
    std::string by;      // the steps' names
    std::string stopped; // a part of the reason, when the rewrites are given up
};

TEST(Rewrite, RunsEachRewriteOnceInOrderAndGivesUpWithAReasonKeepingTheLink) {
    // The '!' comes before the run of 64 a's, so nothing after the a's can end a match of
    // "(a+)+!". Each attempt fails only after trying the many ways to split the run, and the
    // rewrite gives up with "took too long" and keeps the link.
    auto const slow = "https://example.com/!?q=" + std::string(64, 'a');
    std::vector<RewriteCase> const cases{
        {{row("xcancel", R"(^(https?://)(www\.)?twitter\.com/)", "https://xcancel.com/")},
         "https://twitter.com/user/status/1?s=20",
         "https://xcancel.com/user/status/1?s=20",
         "xcancel",
         ""},
        {{row("https", "^http:", "https:")}, "http://example.com/a", "https://example.com/a", "https", ""},
        {{row("old reddit", R"(www\.reddit\.com)", "old.reddit.com")},
         "https://www.reddit.com/r/x/",
         "https://old.reddit.com/r/x/",
         "old reddit",
         ""},
        // In order, each on what the one before gave; a switched-off one never runs.
        {{row("to x", R"(//twitter\.com/)", "//x.com/"), row("off", "x", "y", false),
          row("to xcancel", R"(//x\.com/(\w+))", "//xcancel.com/$1")},
         "https://twitter.com/user",
         "https://xcancel.com/user",
         "to x, to xcancel",
         ""},
        // A rewrite that finds nothing is no step.
        {{row("https", "^http:", "https:")}, "https://example.com/", "https://example.com/", "", ""},
        // What a rewrite gives is read as a browser reads it.
        {{row("upper", "example", "EXAMPLE")}, "https://example.com/", "https://example.com/", "", ""},
        {{row("no scheme", "^https://", "")},
         "https://example.com/a",
         "https://example.com/a",
         "",
         "which is not a link"},
        {{row("https", "^http:", "https:"), row("script", "^https:.*", "javascript:alert(1)")},
         "http://example.com/",
         "http://example.com/",
         "",
         "not an http or https link"},
        {{row("grows", "a*", std::string(200, 'b'))},
         "https://example.com/",
         "https://example.com/",
         "",
         "longer than"},
        {{row("slow", "(a+)+!", "x")}, slow, slow, "", "took too long"},
        // Only http(s) links are rewritten.
        {{row("mail", "example", "other")}, "mailto:a@example.com", "mailto:a@example.com", "", ""},
    };
    for (auto const& c : cases) {
        auto set = rewrites_of(c.rows);
        // `rewrite` returns the resulting link, the list of steps it took, and `stopped`, which is
        // empty unless it gave up.
        auto r = rewrite(link_of(c.given), set);
        EXPECT_EQ(r.link.href, c.opened) << c.given;
        // Whatever the rewrites do, `text` keeps the link as first given.
        EXPECT_EQ(r.link.text, c.given);
        std::vector<std::string> by;
        for (auto const& step : r.steps)
            by.push_back(step.by);
        EXPECT_EQ(join_names(by), c.by) << c.given;
        // Only a part of the reason is given, so a non-empty `stopped` is found as a substring of
        // the reason, while an empty one must match exactly.
        if (c.stopped.empty())
            EXPECT_EQ(r.stopped, "") << c.given;
        else
            EXPECT_NE(r.stopped.find(c.stopped), std::string::npos) << c.given << ": " << r.stopped;
    }
}

TEST(Rewrite, RefusesPatternsAndReplacementsThatCannotRun) {
    struct Refused {
        char const* pattern;
        char const* replacement;
        char const* why;
    };
    for (auto const& c : std::vector<Refused>{
             {"(unclosed", "x", "Not a valid regular expression"},
             {"a(b)", "$2", "names group $2"},
             {"a", "$x", "must name a group"},
             {"a", "tail\\", "lone \\"},
             {"(?<host>a)", "${other}", "does not have"},
             {"", "x", "Enter a value"},
         }) {
        // `compile_rewrite` checks the pattern and the replacement together, so a `$2` against a
        // pattern with one group, or a missing `${other}` name, is refused when it is saved rather
        // than when it runs.
        auto r = compile_rewrite("n", c.pattern, c.replacement);
        ASSERT_FALSE(r) << c.pattern;
        EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
    }
    // A named group, a numbered group and an escaped "\$" may all be used in one replacement.
    EXPECT_TRUE(compile_rewrite("n", "(?<host>a)(b)", "${host}$2\\$"));
    // Stored rows that no longer compile are skipped with a warning, the others still run.
    std::vector<std::string> warnings;
    // `build` does not fail on a bad row: it reports the row through the callback by its name and
    // keeps the rows that compile.
    auto set = Rewrites::build({row("bad", "(", "x"), row("good", "^http:", "https:")},
                               [&](std::string const& w) { warnings.push_back(w); });
    ASSERT_EQ(set.list().size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("bad"), std::string::npos);
}

// The pre-filter may only pass over links the pattern cannot match.
TEST(Rewrite, ThePreFilterNeverSkipsALinkThePatternMatches) {
    // The patterns cover quantifiers that allow zero of a character (`b*`, `b?`, `{0,2}`),
    // alternation, a case-insensitive flag, `\Q...\E` quoting, non-ASCII text and an escaped
    // slash. These are the places where a literal taken from the pattern could wrongly be
    // required.
    std::vector<std::string> const patterns{
        R"(twitter\.com)", "twitter.com", "^http:",  R"(ab*c)",    "ab+c",      "ab?c",
        "ab{0,2}c",        "ab{2}c",      "x(yz)*w", "[tw]witter", R"(\d+abc)", "a|twitter",
        "(?i)TWITTER",     R"(\Qa.b\E)",  "é+x",     R"(com\/u)",  "a.c"};
    std::vector<std::string> const links{
        "https://twitter.com/user",   "https://twwitter.com/",     "http://ac.example/abbc",
        "https://example.com/ac?abc", "https://example.com/xw",    "https://example.com/xyzyzw",
        "https://example.com/9abc",   "https://TWITTER.COM/",      "https://example.com/a.b",
        "https://example.com/ééx",    "https://example.com/abbbc", "https://example.com/axc"};
    for (auto const& p : patterns) {
        auto r = compile_rewrite("p", p, "z");
        ASSERT_TRUE(r) << p << ": " << r.error();
        auto const set = Rewrites::build({row("p", p, "z")});
        for (auto const& text : links) {
            auto const link = link_of(text);
            // The literal is checked only on links the regex itself matches. If such a link lacked
            // it, a pre-filter built on the literal would pass over a link the rewrite should
            // touch.
            if (run_regex(*r->regex, link.href) == Outcome::Match) {
                EXPECT_NE(link.href.find(r->literal), std::string::npos) << p << " on " << text;
                // Ran, whatever came of it: not passed by.
                auto const out = rewrite(link, set);
                // The replacement "z" may leave a link that is not valid, so a stop with a reason
                // counts as having run, the same as a step.
                EXPECT_TRUE(!out.steps.empty() || !out.stopped.empty()) << p << " on " << text;
            }
        }
    }
    EXPECT_EQ(compile_rewrite("p", R"(//twitter\.com/)", "")->literal, "//twitter.com/");
    // The `b*` may match nothing, so "abc" is not needed in every match, and only "a" is taken as
    // the literal.
    EXPECT_EQ(compile_rewrite("p", "ab*c", "")->literal, "a");
    EXPECT_TRUE(compile_rewrite("p", R"(^(https?://)(www\.)?twitter\.com/)", "")->bounded);
    // A nested quantifier, two unanchored `.*` and a backreference each make a pattern unbounded.
    // The anchored pattern above with only fixed and optional parts is bounded.
    EXPECT_FALSE(compile_rewrite("p", "(a+)+!", "")->bounded);
    EXPECT_FALSE(compile_rewrite("p", ".*a.*b", "")->bounded);
    EXPECT_FALSE(compile_rewrite("p", R"((a)\1)", "")->bounded);
}

// The rules database with the schema the program migrates it to; `with_rewrites` false is one
// that has not had the rewrites' migration yet.
struct Database {
    TempDir home;
    std::filesystem::path file = home.path / "lark-gate.db";

    // The schema is built from the migration SQL in order, and `with_rewrites` false leaves out
    // only `add_rewrites_v3`, while `add_rule_conditions_v4` is still applied.
    explicit Database(bool with_rewrites = true) {
        exec(std::string(create_rules_table_v1) + std::string(add_rule_position_v2) +
             (with_rewrites ? std::string(add_rewrites_v3) : std::string()) +
             std::string(add_rule_conditions_v4));
    }
    // Each call opens and closes its own connection, so the router sees the changes as writes by
    // another client.
    void exec(std::string const& statement) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
};

// The whole way: unwrapped, cleaned, rewritten, then matched on the link rewritten.
TEST(Rewrite, TheRouterCleansAndRewritesBeforeMatchingAndReadsRewritesAgainWhenTheyChange) {
    Database db;
    // 'to xcancel' has position 1 and runs first, turning twitter.com into xcancel.com. After
    // that, 'late' finds no "//x.com/" to change, so only one step is recorded.
    db.exec("INSERT INTO rules (name, type, matchers, application, position) VALUES "
            "('xcancel', 'link', '[{\"type\":\"domain\",\"value\":\"xcancel.com\"}]', 'Reader', 1);"
            "INSERT INTO rewrites (name, pattern, replacement, position) VALUES "
            "('late', '//x\\.com/', '//nitter.example/', 2), ('to xcancel', '//(twitter|x)\\.com/', "
            "'//xcancel.com/', 1);");
    Router router(db.file);
    auto const given =
        "https://l.facebook.com/l.php?u=https%3A%2F%2Ftwitter.com%2Fa%3Futm_source%3Dfb%26s%3D1";
    // The Facebook wrapper is unwrapped to twitter.com/a?utm_source=fb&s=1, utm_source is cleaned
    // away, and the rewrite gives xcancel.com. Only then does the xcancel.com domain rule match,
    // sending the link to Reader.
    auto d = router.decide(given, Scope::Winner);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->link.href, "https://xcancel.com/a?s=1");
    EXPECT_EQ(d->link.text, given);
    ASSERT_EQ(d->matches.size(), 1u);
    EXPECT_EQ(d->matches[0].rule->application, "Reader");
    auto const j = to_json(*d);
    EXPECT_EQ(j["cleaned"]["removed"], nlohmann::json::array({"utm_source"}));
    // The JSON records each stage on its own: `cleaned.url` is the link after cleaning and before
    // any rewrite.
    EXPECT_EQ(j["cleaned"]["url"], "https://twitter.com/a?s=1");
    ASSERT_EQ(j["rewritten"].size(), 1u);
    EXPECT_EQ(j["rewritten"][0]["by"], "to xcancel");
    EXPECT_TRUE(j["rewriteStopped"].is_null());

    // Rules and rewrites in memory: the main thread answers at once for a link no slow pattern
    // could touch, and leaves the rest to the workers.
    EXPECT_TRUE(router.decide_now("https://twitter.com/b", Scope::Winner).has_value());
    // The change turns off the rewrite that matched before and adds an unbounded pattern, so the
    // next decisions show both the new reading of rewrites and the split between the main thread
    // and the workers.
    db.exec("UPDATE rewrites SET active = 0 WHERE name = 'to xcancel';"
            "INSERT INTO rewrites (name, pattern, replacement) VALUES ('slow', '(a+)+!', 'x');");
    // With 'to xcancel' off, twitter.com stays as it is, and no rule matches twitter.com.
    d = router.decide("https://twitter.com/b", Scope::Winner);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->link.href, "https://twitter.com/b");
    EXPECT_TRUE(d->matches.empty());
    EXPECT_TRUE(router.decide_now("https://example.com/", Scope::Winner).has_value());
    EXPECT_FALSE(router.decide_now("https://example.com/!aa", Scope::Winner).has_value());
}

TEST(Rewrite, TrackingRemovalFollowsThePreferenceAndADatabaseWithoutRewritesStillDecides) {
    // This database has no rewrites table at all, yet deciding still succeeds.
    Database db(false);
    auto preferences = std::make_shared<RoutingPreferences>();
    // The lambda captures `preferences` by reference, and the change below takes effect on the
    // next decision. So the router asks the function again for the current object rather than
    // keeping the first one it got.
    Router router(db.file, {}, [&] { return preferences; });
    auto d = router.decide("https://example.com/?fbclid=1&a=2", Scope::Winner);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->link.href, "https://example.com/?a=2");
    preferences = std::make_shared<RoutingPreferences>();
    preferences->remove_tracking = false;
    d = router.decide("https://example.com/?fbclid=1&a=2", Scope::Winner);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->link.href, "https://example.com/?fbclid=1&a=2");
    // With removal off, fbclid stays and nothing is listed as cleaned.
    EXPECT_TRUE(d->cleaned.empty());
}

} // namespace
