/*
 * Tests the routing conditions at each layer: how stored condition JSON is read or refused with an
 * exact message, how an application id names an origin, how conditions hold against an origin and
 * build a reason, and how an origin is read from page JSON. It then builds RuleSet values from
 * stored rows to see which rules take part for each origin and that damaged rows are skipped with
 * a warning. A Database helper migrates a real rules file, writes to it through the sqlite3 shell
 * and decides through a Router. Last, it checks how the command line reads --from and --holding.
 */
#include "instance/cli.h"
#include "program/program.h"
#include "routing/conditions.h"
#include "routing/router.h"
#include "routing/schema.h"
#include "services/sql.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace routing;

namespace {

// Builds an Origin from the fields a case cares about and leaves the rest empty; with only a
// desktop id the origin is still Sure, and its modifiers keep the Origin default, which the "keys
// unknown" cases treat as not known.
Origin from(std::string desktop_id, std::string app_id = "", std::string name = "",
            Certainty certainty = Certainty::Sure) {
    Origin o;
    o.desktop_id = std::move(desktop_id);
    o.app_id = std::move(app_id);
    o.name = std::move(name);
    o.certainty = certainty;
    return o;
}

// Sets modifiers_known as well as the bits, so a test can tell "no keys held" (holding(o, 0)) from
// "keys not known" (an origin never passed through here); the "no keys held" and "keys unknown"
// cases rely on that difference.
Origin holding(Origin o, Modifiers held) {
    o.modifiers = held;
    o.modifiers_known = true;
    return o;
}

// Modifiers is a bit set: each Modifier cast gives one bit, so shift | ctrl stands for both keys
// held at once.
constexpr Modifiers shift = static_cast<Modifiers>(Modifier::Shift);
constexpr Modifiers ctrl = static_cast<Modifiers>(Modifier::Ctrl);

// A null error means the text must be read; otherwise the message must match exactly. "null", "{}"
// and an empty modifiers list are all accepted, a nested array is refused with the same message as
// text that is not JSON, and the applications list must hold 1 to 64 entries.
TEST(Conditions, StoredTextIsReadOrRefusedWithTheReason) {
    struct Case {
        char const* text;
        char const* error; // nullptr: read
    };
    Case const cases[] = {
        {"null", nullptr},
        {"{}", nullptr},
        {R"({"source":{"apps":["slack.desktop"]}})", nullptr},
        {R"({"source":{"not":true,"apps":["Slack","org.gnome.Evolution.desktop"]},"modifiers":["shift","CTRL"]})",
         nullptr},
        {R"({"source":null,"modifiers":[]})", nullptr},
        {"[1]", "its conditions are not an object"},
        {"{oops", "its conditions are not JSON this program wrote"},
        {R"({"source":{"apps":[[[[["deep"]]]]]}})", "its conditions are not JSON this program wrote"},
        {R"({"time":"9-17"})", "it has a condition this version does not know: \"time\""},
        {R"({"source":{"apps":[]}})", "the source condition's applications are not a list of 1 to 64"},
        {R"({"source":{"apps":["slack"],"except":["x"]}})",
         "the source condition has an unknown part \"except\""},
        {R"({"source":{"not":"yes","apps":["slack"]}})",
         "the source condition's \u201cnot\u201d is not true or false"},
        {R"({"source":{"apps":[""]}})", "an application id must have 1 to 255 characters"},
        {R"({"source":{"apps":["a/b"]}})", "the application id \"a/b\" has a character no id has"},
        {R"({"source":{"apps":[3]}})", "an application that is not text"},
        {R"({"modifiers":["shift","meta"]})", "the held key \"meta\" is none of shift, ctrl, alt, super"},
        {R"({"modifiers":"shift"})", "the held keys are not a list"},
    };
    for (auto const& c : cases) {
        auto read = parse_conditions(c.text);
        if (c.error) {
            // When a text that should fail is read anyway, the word "read" is compared instead, so
            // the failure shows the text rather than asking a value for its error.
            EXPECT_EQ(read ? std::string("read") : read.error(), c.error) << c.text;
        } else {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        }
    }
    // Round trip: the held keys written as CTRL, shift come back lower case and in the order
    // shift, ctrl, while application ids keep their case ("Slack" stays as written) and "not":
    // true is kept.
    auto both = parse_conditions(
        R"({"source":{"not":true,"apps":["Slack","org.gnome.Evolution.desktop"]},"modifiers":["CTRL","shift"]})");
    ASSERT_TRUE(both);
    EXPECT_EQ(
        to_json(*both).dump(),
        R"({"source":{"not":true,"apps":["Slack","org.gnome.Evolution.desktop"]},"modifiers":["shift","ctrl"]})");
}

// Rules of the table: a desktop id is compared exactly, case included; a bare name meets the
// desktop entry's name without its .desktop ending; an app id is compared without case; an id with
// a prefix added to the desktop entry's name matches only through the app id; and an origin of
// Unknown certainty never matches, while Likely does.
TEST(Conditions, AnApplicationNamesTheSourceByDesktopIdOrByAppIdWithoutCase) {
    struct Case {
        char const* app;
        Origin origin;
        bool names;
    };
    Case const cases[] = {
        {"slack.desktop", from("slack.desktop", "Slack"), true},
        {"Slack.desktop", from("slack.desktop", "Slack"), false}, // a desktop id is a file name
        {"slack", from("slack.desktop"), true},                   // an app id meets the entry's name
        {"SLACK", from("", "slack"), true},
        {"slack", from("", "Slack"), true},
        {"slack", from("", "slack-desktop"), false},
        {"slack.desktop", from("", "slack"), false},
        {"org.gnome.Terminal", from("org.gnome.Terminal.desktop", "gnome-terminal-server"), true},
        {"xterm", from("", "XTerm"), true},
        {"xterm", from("debian-xterm.desktop", "XTerm"), true},
        {"xterm", from("debian-xterm.desktop", ""), false},
        {"slack", from("slack.desktop", "Slack", "Slack", Certainty::Unknown), false}, // never a guess
        {"slack", from("slack.desktop", "", "", Certainty::Likely), true},
    };
    // Both ids of the origin go into the failure message, since either one can be the one that
    // matched.
    for (auto const& c : cases)
        EXPECT_EQ(names_source(c.app, c.origin), c.names)
            << c.app << " vs " << c.origin.desktop_id << "/" << c.origin.app_id;
}

// Every condition of a rule must hold. A source condition fails on an unknown origin even when
// negated, a held-keys condition holds when more keys than named are held, and a reason joins the
// source part and the keys part with "; ", naming keys in the order Shift then Ctrl whatever order
// the condition lists them in.
TEST(Conditions, HoldOnlyWhenTheOriginMeetsEveryOneAndSayWhich) {
    // The parse result is dereferenced without a check, so each text given here must be one that
    // parse_conditions accepts.
    auto cond = [](char const* text) { return *parse_conditions(text); };
    auto const is_slack = cond(R"({"source":{"apps":["slack","teams.desktop"]}})");
    auto const not_slack = cond(R"({"source":{"not":true,"apps":["slack"]}})");
    auto const with_shift = cond(R"({"modifiers":["shift"]})");
    auto const slack_ctrl_shift = cond(R"({"source":{"apps":["slack"]},"modifiers":["ctrl","shift"]})");
    auto const slack = from("slack.desktop", "Slack", "Slack");
    auto const firefox = from("firefox-esr.desktop", "Navigator", "Firefox ESR");
    struct Case {
        char const* what;
        // A reference to one of the locals above; the cases array ends before they do, so each
        // reference stays valid through the loop.
        Conditions const& conditions;
        Origin origin;
        char const* reason; // nullptr: does not hold
    };
    // The reason names the source as "Name (desktop id)" when both are known, as the bare desktop
    // id when there is no name, and as "the application X" when only an app id is known.
    Case const cases[] = {
        {"from slack", is_slack, slack, "it came from Slack (slack.desktop)"},
        {"from teams", is_slack, from("teams.desktop"), "it came from teams.desktop"},
        {"from firefox", is_slack, firefox, nullptr},
        {"unknown source", is_slack, Origin{}, nullptr},
        {"not slack, from firefox", not_slack, firefox,
         "it came from Firefox ESR (firefox-esr.desktop), which is not slack"},
        {"not slack, from slack", not_slack, slack, nullptr},
        {"not slack, unknown source", not_slack, Origin{}, nullptr},
        {"not slack, app id only", not_slack, from("", "xterm"),
         "it came from the application xterm, which is not slack"},
        {"shift held", with_shift, holding(Origin{}, shift), "Shift was held"},
        {"shift and ctrl held", with_shift, holding(Origin{}, shift | ctrl), "Shift was held"},
        {"ctrl only", with_shift, holding(Origin{}, ctrl), nullptr},
        {"keys unknown", with_shift, Origin{}, nullptr},
        {"slack, both keys", slack_ctrl_shift, holding(slack, shift | ctrl),
         "it came from Slack (slack.desktop); Shift+Ctrl were held"},
        {"slack, one key", slack_ctrl_shift, holding(slack, shift), nullptr},
        {"keys, other app", slack_ctrl_shift, holding(firefox, shift | ctrl), nullptr},
    };
    for (auto const& c : cases) {
        std::string reason;
        // holds fills the reason through the pointer; its text is compared only when the
        // conditions held, as a reason from a failed check is not part of the contract tested
        // here.
        bool const held = holds(c.conditions, c.origin, &reason);
        EXPECT_EQ(held, c.reason != nullptr) << c.what;
        if (held && c.reason) {
            EXPECT_EQ(reason, c.reason) << c.what;
        }
    }
}

// An origin from a page defaults to Sure when it names no certainty, and to_json writes every
// source field back, with empty strings for those left out. "{}" gives neither a source nor held
// keys, written as two nulls, while an empty modifiers list means keys known and none held.
TEST(Conditions, AnOriginFromAPageIsReadOrRefused) {
    using json = nlohmann::ordered_json;
    // Each text is parsed as nlohmann ordered_json first, so only origin_from_json's own checks
    // are under test.
    auto read = [](char const* text) { return origin_from_json(json::parse(text)); };
    auto tester = read(R"({"source":{"desktopId":"slack.desktop","name":"Slack"},"modifiers":["shift"]})");
    ASSERT_TRUE(tester) << tester.error();
    EXPECT_EQ(tester->certainty, Certainty::Sure);
    EXPECT_TRUE(tester->modifiers_known && tester->holds(Modifier::Shift) && !tester->holds(Modifier::Ctrl));
    EXPECT_EQ(
        to_json(*tester).dump(),
        R"({"source":{"desktopId":"slack.desktop","name":"Slack","appId":"","how":"","certainty":"sure"},)"
        R"("modifiers":["shift"]})");

    auto none = read("{}");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->known());
    EXPECT_FALSE(none->modifiers_known);
    EXPECT_EQ(to_json(*none).dump(), R"({"source":null,"modifiers":null})");
    auto no_keys = read(R"({"modifiers":[]})");
    ASSERT_TRUE(no_keys);
    EXPECT_TRUE(no_keys->modifiers_known);
    // An app id with certainty "unknown" is read, yet known() is false, which matches names_source
    // refusing a guess.
    auto unsure = read(R"({"source":{"appId":"xterm","certainty":"unknown"}})");
    ASSERT_TRUE(unsure);
    EXPECT_FALSE(unsure->known());

    struct Bad {
        char const* text;
        char const* error;
    };
    // Every refusal starts with "origin: "; a source marked sure with only a name is refused,
    // because nothing in it could be matched.
    Bad const bad[] = {
        {"[]", "origin: not an object"},
        {R"({"from":"x"})", "origin: unknown part \"from\""},
        {R"({"source":"slack"})", "origin: source is not an object"},
        {R"({"source":{"desktopId":7}})", "origin: source.desktopId is not text"},
        {R"({"source":{"appId":"x","certainty":"maybe"}})",
         "origin: source.certainty is none of sure, likely, unknown"},
        {R"({"source":{"name":"Slack","certainty":"sure"}})",
         "origin: a known source needs a desktopId or an appId"},
        {R"({"source":{"pid":1}})", "origin: source has an unknown part \"pid\""},
        {R"({"modifiers":["hyper"]})", "origin: the held key \"hyper\" is none of shift, ctrl, alt, super"},
    };
    for (auto const& b : bad) {
        auto r = read(b.text);
        EXPECT_EQ(r ? std::string("read") : r.error(), b.error) << b.text;
    }
}

// Rules as stored rows, positioned by id.
StoredRule row(std::int64_t id, std::string matchers, std::string application,
               std::optional<std::string> conditions = std::nullopt, std::string combination = "any") {
    // Each row is named "rule <id>", which the skip warnings quote, and takes its id as its
    // position too; conditions default to none and the combination to "any".
    return {id,
            fmt::format("rule {}", id),
            "link",
            std::move(matchers),
            std::move(application),
            true,
            id,
            std::move(conditions),
            std::move(combination)};
}

// Builds a one-matcher list; the doubled braces are fmt's escape for literal braces, and the value
// goes in as is, so only plain host names belong here, e.g. domain("github.com") gives
// [{"type":"domain","value":"github.com"}].
std::string domain(std::string_view value) {
    return fmt::format(R"([{{"type":"domain","value":"{}"}}])", value);
}

// Collects the application of every match in Scope::All, in the set's order, then checks that
// Scope::Winner gives just the first of them, or nothing when none match, so each table case tests
// both scopes.
std::vector<std::string> winners(RuleSet const& set, std::string_view url, Origin const& origin) {
    auto link = parse_link(url);
    EXPECT_TRUE(link) << url;
    std::vector<std::string> out;
    for (auto const& m : set.decide(*link, Scope::All, origin))
        out.push_back(m.rule->application);
    // The winner alone is the first of all.
    auto one = set.decide(*link, Scope::Winner, origin);
    EXPECT_EQ(one.empty() ? "" : one.front().rule->application, out.empty() ? "" : out.front()) << url;
    return out;
}

using Apps = std::vector<std::string>;

// Seven rows: row 7 has neither matchers nor conditions and is dropped without a warning, row 2
// has only a held-key condition and so applies to any link, row 4 combines its two matchers with
// "all" and row 5 with the default "any". The negated source rule 3 takes part for a known other
// app but not for an unknown source.
TEST(RuleConditions, DecideWhichRulesTakePartForEachOrigin) {
    std::vector<std::string> warnings;
    auto set = RuleSet::build(
        {
            row(1, domain("github.com"), "Work", R"({"source":{"apps":["slack"]}})"),
            row(2, "[]", "Picked", R"({"modifiers":["shift"]})"), // conditions alone: any link
            row(3, domain("github.com"), "Personal", R"({"source":{"not":true,"apps":["slack"]}})"),
            row(4, R"([{"type":"domain","value":"example.com"},{"type":"regex","value":"/docs/"}])", "Docs",
                std::nullopt, "all"),
            row(5, R"([{"type":"domain","value":"example.com"},{"type":"regex","value":"/docs/"}])", "AnyOf"),
            row(6, domain("github.com"), "Plain"),
            row(7, "[]", "Nothing"), // neither matchers nor conditions: means nothing
        },
        [&](std::string const& w) { warnings.push_back(w); });
    EXPECT_TRUE(warnings.empty());
    // Six rules: the seven rows less row 7.
    EXPECT_EQ(set.size(), 6u);
    auto const slack = from("slack.desktop", "Slack", "Slack");
    auto const xterm = from("", "XTerm");
    struct Case {
        char const* what;
        char const* url;
        Origin origin;
        Apps apps;
    };
    Case const cases[] = {
        {"from slack", "https://github.com/x", slack, {"Work", "Plain"}},
        {"from another app", "https://github.com/x", xterm, {"Personal", "Plain"}},
        {"unknown source: neither source rule", "https://github.com/x", Origin{}, {"Plain"}},
        {"shift held, unknown source", "https://github.com/x", holding(Origin{}, shift), {"Picked", "Plain"}},
        {"shift held, any link", "mailto:a@b.c", holding(xterm, shift), {"Picked"}},
        {"no keys held", "mailto:a@b.c", holding(xterm, 0), {}},
        {"all of: both match", "https://www.example.com/docs/a", Origin{}, {"Docs", "AnyOf"}},
        {"all of: one matches", "https://www.example.com/blog", Origin{}, {"AnyOf"}},
        {"all of: the other matches", "https://other.org/docs/", Origin{}, {"AnyOf"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(winners(set, c.url, c.origin), c.apps) << c.what;

    // A pattern checked only on the candidates still keeps the main thread from deciding alone.
    EXPECT_TRUE(
        RuleSet::build({row(4, R"([{"type":"domain","value":"example.com"},{"type":"regex","value":"x"}])",
                            "Docs", std::nullopt, "all")})
            .has_regex());

    // An "all" rule's reason joins the reason of each matcher with "; and ".
    auto link = parse_link("https://www.example.com/docs/a");
    auto docs = set.decide(*link, Scope::Winner, Origin{});
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].reason, "the link's host www.example.com is a subdomain of example.com; and the link "
                              "matches the regular expression /docs/");
    // A rule that takes part by its conditions alone has no matcher, and its reason is the
    // conditions' reason alone.
    auto picked = set.decide(*parse_link("mailto:a@b.c"), Scope::Winner, holding(slack, shift));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].matcher, nullptr);
    EXPECT_EQ(picked[0].reason, "Shift was held");
    // A matcher's reason and the conditions' reason are joined with "; ".
    auto work = set.decide(*parse_link("https://github.com/"), Scope::Winner, slack);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].reason, "the link's host is github.com; it came from Slack (slack.desktop)");
}

// Three kinds of damage each skip one row: conditions of the wrong shape, a condition name the
// parser does not know, and a combination other than "any" or "all". Each warning reads "rule <id>
// (“<name>”) skipped: " and then the parser's message, in row order; "null" conditions are no
// damage.
TEST(RuleConditions, ARowWithDamagedConditionsIsSkippedWithAWarning) {
    std::vector<std::string> warnings;
    auto set = RuleSet::build(
        {
            row(1, domain("github.com"), "Damaged", R"({"source":{"apps":"slack"}})"),
            row(2, domain("github.com"), "Future", R"({"weekday":["mon"]})"),
            row(3, domain("github.com"), "Combined", std::nullopt, "most"),
            row(4, domain("github.com"), "Good", "null"),
        },
        [&](std::string const& w) { warnings.push_back(w); });
    // Only the row with "null" conditions is left to decide.
    EXPECT_EQ(winners(set, "https://github.com/", Origin{}), Apps{"Good"});
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "rule 1 (\u201crule 1\u201d) skipped: the source condition's applications are not a "
                  "list of 1 to 64",
                  "rule 2 (\u201crule 2\u201d) skipped: it has a condition this version does not know: "
                  "\"weekday\"",
                  "rule 3 (\u201crule 3\u201d) skipped: its combination \"most\" is neither \u201cany\u201d "
                  "nor \u201call\u201d",
              }));
}

// A rules database the program migrated; written to with Debian's sqlite3 shell.
struct Database {
    // Members are set up in declaration order, so dir and file, which derive from home's path,
    // must stay below it.
    TempDir home;
    fs::path dir = home.path / "config";
    fs::path file = dir / "lark-gate.db";

    // Loads the database key through SqlFacility in dir, running the migrations given; a second
    // call with the full list brings an older file up to date, as the migration test relies on.
    void migrate(std::vector<services::Migration> list) {
        services::SqlFacility sql({{"sqlite:lark-gate.db", std::move(list)}});
        sql.set_config_dir(dir);
        auto r = sql.load("sqlite:lark-gate.db");
        ASSERT_TRUE(r) << r.error();
    }
    // The statements go in on standard input, so the JSON needs no shell quoting.
    int shell(std::string const& sql) {
        // One script file in the temporary home, overwritten by each call.
        auto const script = home.path / "script.sql";
        std::ofstream(script) << sql << "\n";
        // -bail makes the shell stop at the first failing statement and exit non-zero, which is
        // how refused inserts show up; error output is thrown away, so only the exit status from
        // std::system is tested.
        auto const command =
            fmt::format("sqlite3 -bail '{}' < '{}' 2>/dev/null", file.string(), script.string());
        return std::system(command.c_str());
    }
    // Runs a query through the sqlite3 library and joins the first column of each row with "|",
    // writing SQL NULL as "NULL"; three rows 1, 2, 3 give "1|2|3", and a query that fails to
    // prepare gives an empty string.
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

// The migration list without any migration of version 4 or higher, giving the schema an older
// release of the table had.
std::vector<services::Migration> before_conditions() {
    auto list = program::rules_migrations();
    std::erase_if(list, [](services::Migration const& m) { return m.version >= 4; });
    return list;
}

// An old-style row written before the later migrations must decide at once, survive migration
// unchanged with NULL conditions and combination "any", and sit beside rows written by a client
// that leaves the new columns out. The table's checks refuse text that is not JSON, an unknown
// combination and a NULL combination, and a row damaged past those checks is skipped.
TEST(RuleConditionsDatabase, OlderRowsKeepTheirMeaningAndNewOnesAreChecked) {
    Database db;
    db.migrate(before_conditions());
    ASSERT_EQ(db.shell("INSERT INTO rules (name, type, matchers, application, updated_at) VALUES "
                       "('old', 'link', '[{\"type\":\"domain\",\"value\":\"github.com\"}]', 'Old', "
                       "'2024-01-02 00:00:00');"),
              0);
    // Before the program has migrated it (--which right after an upgrade), the rules still decide.
    {
        // The block ends this Router's lifetime before the file is migrated again.
        Router router(db.file);
        // One match, the old row, even though the origin names a source.
        auto d = router.decide("https://github.com/", Scope::All, from("slack.desktop"));
        ASSERT_TRUE(d) << d.error();
        ASSERT_EQ(d->matches.size(), 1u);
    }
    db.migrate(program::rules_migrations());
    EXPECT_EQ(
        db.text("SELECT ifnull(conditions, 'NULL') || ' ' || combination || ' ' || updated_at FROM rules"),
        "NULL any 2024-01-02 00:00:00");
    EXPECT_EQ(db.text("SELECT version FROM _schema_migrations ORDER BY version"), "1|2|3|4|5|6");

    // Another client leaving the new columns out writes a rule as it always meant.
    ASSERT_EQ(db.shell("INSERT INTO rules (name, type, matchers, application, position) VALUES "
                       "('shell', 'link', '[{\"type\":\"domain\",\"value\":\"github.com\"}]', 'Shell', 0);"),
              0);
    ASSERT_EQ(db.shell("INSERT INTO rules (name, type, matchers, application, position, conditions) VALUES "
                       "('slack', 'link', '[]', 'Work', -1, '{\"source\":{\"apps\":[\"slack\"]}}');"),
              0);
    // The table refuses text that is no JSON and a combination it does not know.
    EXPECT_NE(db.shell("INSERT INTO rules (name, type, matchers, application, conditions) VALUES "
                       "('bad', 'link', '[]', 'Bad', '{oops');"),
              0);
    EXPECT_NE(db.shell("INSERT INTO rules (name, type, matchers, application, combination) VALUES "
                       "('bad', 'link', '[]', 'Bad', 'most');"),
              0);
    EXPECT_NE(db.shell("UPDATE rules SET combination = NULL WHERE name = 'old';"), 0);
    EXPECT_EQ(db.text("SELECT count(*) FROM rules"), "3");

    std::vector<std::string> warnings;
    Router router(db.file, [&](std::string const& w) { warnings.push_back(w); });
    auto apps = [&](Origin const& origin) {
        auto d = router.decide("https://github.com/", Scope::All, origin);
        EXPECT_TRUE(d) << d.error();
        std::vector<std::string> out;
        for (auto const& m : d->matches)
            out.push_back(m.rule->application);
        return out;
    };
    // Work comes first from position -1, then Shell at 0, then Old; without a source only the two
    // rules without conditions remain.
    EXPECT_EQ(apps(from("slack.desktop")), (Apps{"Work", "Shell", "Old"}));
    EXPECT_EQ(apps(Origin{}), (Apps{"Shell", "Old"}));

    // Damaged past the table's checks: skipped with a warning, the others unaffected.
    ASSERT_EQ(db.shell("PRAGMA ignore_check_constraints = 1; UPDATE rules SET conditions = '{\"source\":1}' "
                       "WHERE name = 'slack'; UPDATE rules SET combination = 'ALL' WHERE name = 'shell';"),
              0);
    // The upper-case "ALL" is not accepted as a combination, so the shell row is skipped along
    // with the damaged one and only Old remains, giving two warnings.
    EXPECT_EQ(apps(from("slack.desktop")), (Apps{"Old"}));
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("skipped"), std::string::npos) << warnings[0];

    // Editing a condition is editing the rule.
    ASSERT_EQ(db.shell("UPDATE rules SET conditions = '{\"modifiers\":[\"shift\"]}' WHERE name = 'old';"), 0);
    // Changing only the conditions column still moves updated_at away from the stored timestamp.
    EXPECT_NE(db.text("SELECT updated_at FROM rules WHERE name = 'old'"), "2024-01-02 00:00:00");
}

// The decision's JSON carries the winner's application, reason and rule, a null matcher for a rule
// that took part by conditions alone, the conditions written back in full form with "not": false
// filled in, null conditions for a rule that has none, and the origin the decision was made for.
TEST(RuleConditionsDatabase, TheAnswerCarriesTheOriginAndTheWinnersConditions) {
    Database db;
    db.migrate(program::rules_migrations());
    ASSERT_EQ(
        db.shell(
            "INSERT INTO rules (name, type, matchers, application, position, conditions) VALUES "
            "('Slack links', 'link', '[]', 'Work', 1, '{\"source\":{\"apps\":[\"slack\"]}}'), "
            "('GitHub', 'link', '[{\"type\":\"domain\",\"value\":\"github.com\"}]', 'Personal', 2, NULL);"),
        0);
    Router router(db.file);
    auto origin = holding(from("slack.desktop", "Slack", "Slack"), shift);
    auto d = router.decide("https://github.com/", Scope::All, origin);
    ASSERT_TRUE(d) << d.error();
    auto j = to_json(*d);
    EXPECT_EQ(j["application"], "Work");
    EXPECT_EQ(j["reason"], "it came from Slack (slack.desktop)");
    EXPECT_TRUE(j["rule"]["matcher"].is_null());
    EXPECT_EQ(j["rule"]["conditions"].dump(), R"({"source":{"not":false,"apps":["slack"]}})");
    EXPECT_EQ(j["rule"]["combination"], "any");
    EXPECT_TRUE(j["matches"][1]["conditions"].is_null());
    EXPECT_EQ(j["origin"].dump(), to_json(origin).dump());
    // decide_now answers with the same origin once the rules are in memory.
    auto now = router.decide_now("https://github.com/", Scope::Winner, from("", "other"));
    // The result has two layers, the outer success and an inner value, and both are checked before
    // the first match is read.
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->matches.front().rule->application, "Personal");
}

// Each case gives the mode, the application named, the held keys and the start of the problem
// text. --from works in both spaced and = forms and in either order, --holding reads a comma list
// without case and "none" as no keys, and a value of 256 characters is over the 1 to 255 limit.
// Because the problem is compared by prefix, the empty prefix of a good case matches any text.
TEST(WhichFrom, TheCommandLineTakesAnApplicationAndHeldKeysOrSaysWhatIsWrong) {
    using instance::Mode;
    std::string const url = "https://a.example/";
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::optional<std::string> from;
        std::optional<Modifiers> holding;
        char const* problem;
    };
    Case const cases[] = {
        {{"--which", url, "--from", "slack"}, Mode::Which, "slack", std::nullopt, ""},
        {{"--from=org.gnome.Terminal.desktop", "--which", url},
         Mode::Which,
         "org.gnome.Terminal.desktop",
         std::nullopt,
         ""},
        {{"--which", url, "--holding", "Shift,ctrl"}, Mode::Which, std::nullopt, shift | ctrl, ""},
        {{"--which", url, "--holding=none"}, Mode::Which, std::nullopt, Modifiers{0}, ""},
        {{"--which", url, "--holding", "super,alt"},
         Mode::Which,
         std::nullopt,
         static_cast<Modifiers>(Modifier::Super) | static_cast<Modifiers>(Modifier::Alt),
         ""},
        {{"--which", url, "--from"}, Mode::Invalid, std::nullopt, std::nullopt, "--from needs a value"},
        {{"--which", url, "--from", ""},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from needs an application id or desktop id of 1 to 255 characters"},
        {{"--which", url, "--from", std::string(256, 'a')},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from needs an application id"},
        {{"--which", url, "--from", "../../etc"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from: ../../etc is no application id"},
        {{"--which", url, "--from", "a\x1b[2J"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from: a\\x1b[2J is no application id"},
        {{"--which", url, "--from", "caf\xe9"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from: the application id is not UTF-8 text"},
        {{"--which", url, "--holding", "shift,meta"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--holding: unknown key \u201cmeta\u201d"},
        {{"--which", url, "--holding", "shift,"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--holding: a comma with no key after it"},
        {{url, "--from", "slack"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from and --holding go with --which"},
        {{"--holding", "shift"},
         Mode::Invalid,
         std::nullopt,
         std::nullopt,
         "--from and --holding go with --which"},
    };
    for (auto const& c : cases) {
        auto got = instance::parse_command_line(c.args);
        // The last argument labels the failure, as it is where most cases differ.
        EXPECT_EQ(got.mode, c.mode) << c.args.back();
        EXPECT_EQ(got.from, c.from) << c.args.back();
        EXPECT_EQ(got.holding, c.holding) << c.args.back();
        EXPECT_TRUE(got.problem.starts_with(c.problem)) << c.args.back() << ": " << got.problem;
    }
}

} // namespace
