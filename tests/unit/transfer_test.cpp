/*
 * Exercises the moving of link rules between homes: reading a rules document, planning an import
 * against a home's stored rules, rewrites and settings, applying that plan to a SQLite database,
 * and writing a document back out. A document flows through read_document, which checks and
 * normalises the text; make_plan then compares it with the current rows into a Plan; describe
 * turns the plan into text, and apply_rules writes it, refusing when the rows no longer match what
 * was planned. Home gives each test its own migrated database in a temporary folder, and every
 * helper opens a fresh connection, so changes made between planning and applying look like another
 * client's. File size limits, overwrite refusal and the command-line switches for export and
 * import are checked alongside.
 */
#include "instance/cli.h"
#include "program/program.h"
#include "routing/conditions.h"
#include "routing/rewrite.h"
#include "routing/transfer.h"
#include "services/transfer.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace routing;
namespace tr = routing::transfer;

namespace {

// A document of version 1 around these rules (and any other top-level members).
std::string doc(std::string const& rules, std::string const& more = "") {
    // Doubled braces are fmt escapes for literal braces; the extra members follow a comma only
    // when given, so doc("", R"("schedules": [])") gives {"format": "lark-gate-rules", "version":
    // 1, "rules": [], "schedules": []}.
    return fmt::format(R"({{"format": "lark-gate-rules", "version": 1, "rules": [{}]{}}})", rules,
                       more.empty() ? "" : ", " + more);
}

// The application is always Firefox; matchers go in as raw JSON text, so rule("A", "") yields an
// empty matcher list.
std::string rule(std::string const& name, std::string const& matchers, std::string const& more = "") {
    return fmt::format(R"({{"name": "{}", "application": "Firefox", "matchers": [{}]{}}})", name, matchers,
                       more.empty() ? "" : ", " + more);
}

// The file spells a matcher's field "kind"; the stored form checked further down spells it "type".
constexpr char const* github = R"({"kind": "domain", "value": "github.com"})";

// Each case must be refused. The expected text is the whole message unless it ends in ": ", in
// which case only that prefix is fixed and some detail must follow it, for messages whose tail
// comes from a library such as ICU.
TEST(TransferRead, RefusesABadFileNamingItsFirstProblem) {
    struct Case {
        char const* what;
        std::string text;
        std::string problem; // the whole message
    };
    // Fifty opening and fifty closing brackets inside the rules list, far past the 8 levels the
    // expected message allows, so the depth is refused before any rule is examined.
    std::string const deep = R"({"format": "lark-gate-rules", "version": 1, "rules": [)" +
                             std::string(50, '[') + std::string(50, ']') + "]}";
    // Indexes in the messages count from zero, and for duplicate names the later entry is blamed:
    // " R " collides with "R" at rewrites[0], which shows names are compared after trimming
    // spaces.
    std::vector<Case> const cases{
        {"not JSON", "{\"format\": ", "not a JSON document: the text stops making sense at byte 12"},
        {"not JSON at all", "\x89PNG", "not a JSON document: the text stops making sense at byte 1"},
        {"a list", "[1, 2]", "not a Lark Gate rules file: the document is a list, not an object"},
        {"another format", R"({"format": "bookmarks", "version": 1, "rules": []})",
         "format: not a Lark Gate rules file (\u201cformat\u201d is not \u201clark-gate-rules\u201d)"},
        {"a newer version, with parts this one does not know",
         R"({"format": "lark-gate-rules", "version": 2, "rules": [], "rewrites": []})",
         "version: written by a newer Lark Gate (version 2); this one reads version 1"},
        {"a version that is not a number", R"({"format": "lark-gate-rules", "version": "1", "rules": []})",
         "version: missing, or not a whole number"},
        {"a part this version does not know", doc("", R"("schedules": [])"),
         "schedules: not known to this version of Lark Gate (a newer one may have written it)"},
        {"a rewrite ICU does not compile", doc("", R"("rewrites": [{"name": "R", "pattern": "(a"}])"),
         "rewrites[0]: "},
        {"a rewrite naming a group its pattern lacks",
         doc("", R"x("rewrites": [{"name": "R", "pattern": "(a)", "replacement": "$2"}])x"), "rewrites[0]: "},
        {"a rewrite without a pattern", doc("", R"("rewrites": [{"name": "R"}])"),
         "rewrites[0].pattern: missing"},
        {"two rewrites of one name",
         doc("", R"("rewrites": [{"name": "R", "pattern": "a"}, {"name": " R ", "pattern": "b"}])"),
         "rewrites[1].name: \" R \" is already the name of rewrites[0]; an import matches rewrites by name, "
         "so "
         "each needs its own"},
        {"no rules", R"({"format": "lark-gate-rules", "version": 1})", "rules: missing"},
        {"nested without end", deep, "not a Lark Gate rules file: nested deeper than 8 levels"},
        {"a matcher of unknown kind",
         doc(rule("A", github) + ", " +
             rule("B", std::string(github) + R"(, {"kind": "foo", "value": "x"})")),
         "rules[1].matchers[1].kind: unknown kind \"foo\"; it is domain, host, prefix or regex"},
        {"a regular expression ICU does not compile", doc(rule("A", R"({"kind": "regex", "value": "(a"})")),
         "rules[0].matchers[0].value: "},
        {"a domain that is no host name", doc(rule("A", R"({"kind": "domain", "value": "a b"})")),
         "rules[0].matchers[0].value: "},
        {"the same name twice",
         doc(rule("GitHub", github) + ", " + rule("Other", github) + ", " + rule(" GitHub ", github)),
         "rules[2].name: \" GitHub \" is already the name of rules[0]; an import matches rules by name, so "
         "each "
         "link rule needs its own"},
        {"a key a rule does not have", doc(rule("A", github, R"("id": 7)")),
         "rules[0].id: not known to this version of Lark Gate"},
        {"no application", doc(R"({"name": "A", "matchers": [{"kind": "host", "value": "a.example"}]})"),
         "rules[0].application: missing"},
        {"an unknown type", doc(rule("A", github, R"("type": "mail")")),
         "rules[0].type: unknown type \"mail\"; a rule is \u201clink\u201d or \u201cfile\u201d"},
        {"an unknown combination", doc(rule("A", github, R"("combination": "most")")),
         "rules[0].combination: unknown combination \"most\"; it is \u201cany\u201d or \u201call\u201d"},
        {"active as text", doc(rule("A", github, R"("active": "yes")")),
         "rules[0].active: must be true or false, not text"},
        {"neither matcher nor condition", doc(rule("A", "")),
         "rules[0]: a rule needs a matcher or a condition"},
        {"a condition this version does not know",
         doc(rule("A", github, R"("conditions": {"weekday": "monday"})")), "rules[0].conditions: "},
        {"a wrapper without a parameter", doc("", R"("wrappers": [{"host": "r.example"}])"),
         "wrappers[0].param: missing"},
        {"a wrapper on no host", doc("", R"("wrappers": [{"host": "a b", "param": "u"}])"), "wrappers[0]: "},
        {"a machine's own preference", doc("", R"("preferences": {"launchAtLogin": true})"),
         "preferences.launchAtLogin: not known to this version of Lark Gate"},
        {"an unknown choice", doc("", R"("preferences": {"whenNoRuleMatches": "never"})"),
         "preferences.whenNoRuleMatches: unknown choice \"never\"; it is \u201cfallback\u201d or "
         "\u201cask\u201d"},
        {"a short-link host that is no host",
         doc("", R"("preferences": {"shortLinkHosts": ["ok.example", "a b"]})"),
         "preferences.shortLinkHosts[1]: "},
    };
    // Streaming c.what after each assertion names the failing case in the output, since the loop
    // stops gtest from doing so.
    for (auto const& c : cases) {
        auto read = tr::read_document(c.text);
        ASSERT_FALSE(read) << c.what;
        // A prefix case also demands a longer message, so an error that stops right after the
        // field path does not pass.
        if (c.problem.ends_with(": "))
            EXPECT_TRUE(read.error().starts_with(c.problem) && read.error().size() > c.problem.size())
                << c.what << ": " << read.error();
        else
            EXPECT_EQ(read.error(), c.problem) << c.what;
    }
}

// One empty object plus max_rules more makes max_rules + 1 entries. Each empty object would itself
// be a bad rule, so getting the count message instead of a rules[0] complaint shows the count is
// checked before any rule is read.
TEST(TransferRead, RefusesMoreRulesThanItTakesBeforeReadingThem) {
    std::string many = R"({"format": "lark-gate-rules", "version": 1, "rules": [{})";
    for (std::size_t i = 0; i < tr::max_rules; ++i)
        many += ", {}";
    auto read = tr::read_document(many + "]}");
    ASSERT_FALSE(read);
    // 100001 is one more than the limit named in the same message.
    EXPECT_EQ(read.error(), "rules: 100001 rules; a file holds at most 100000");
}

// The stored forms checked here: a domain "*.GitHub.COM." becomes "github.com", "kind" becomes
// "type", JSON is compacted, the modifier "Shift" becomes "shift", a wrapper host is lowercased
// and, with no name given, takes the host as its name, a short-link host is lowercased but keeps
// its port, and a null preference stays null.
TEST(TransferRead, KeepsValuesInTheFormTheEngineStores) {
    auto read = tr::read_document(doc(
        rule("Work",
             R"({"kind": "domain", "value": "*.GitHub.COM."}, {"kind": "regex", "value": "/pull/\\d+"})",
             R"("combination": "all", "active": false, "conditions": {"modifiers": ["Shift"]})") +
            ", " + rule("Work", R"({"kind": "prefix", "value": "file:///tmp/"})", R"("type": "file")"),
        R"("wrappers": [{"host": "R.Example", "param": "u"}], "preferences": {"fallbackApplication": null, "shortLinkHosts": ["SHORT.example:8080"]})"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->rules.size(), 2u); // one name may serve a link rule and a file rule
    auto const& r = read->rules[0];
    EXPECT_EQ(r.matchers,
              R"([{"type":"domain","value":"github.com"},{"type":"regex","value":"/pull/\\d+"}])");
    EXPECT_EQ(r.combination, "all");
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.conditions, R"({"modifiers":["shift"]})");
    ASSERT_TRUE(read->wrappers);
    EXPECT_EQ(read->wrappers->front().host, "r.example");
    EXPECT_EQ(read->wrappers->front().name, "r.example");
    EXPECT_EQ(read->preferences.dump(),
              R"({"fallbackApplication":null,"shortLinkHosts":["short.example:8080"]})");
}

// A rules database of this version, in a folder of its own.
struct Home {
    // Declared before database on purpose: members are built in declaration order and database is
    // derived from dir.path.
    TempDir dir;
    fs::path database = dir.path / "lark-gate.db";
    // sqlite3_open creates the file, the migrations give it this version's schema, and the
    // connection is closed again. EXPECT rather than ASSERT is used because gtest's fatal
    // assertions cannot be used in a constructor.
    Home() {
        sqlite3* db = nullptr;
        sqlite3_open(database.c_str(), &db);
        auto migrated = services::run_migrations(db, program::rules_migrations());
        sqlite3_close(db);
        EXPECT_TRUE(migrated) << migrated.error();
    }
    // Runs one or more semicolon-separated statements on a connection of its own, so the change is
    // committed before later connections read it. Used to fake edits by another client between
    // planning and applying.
    void sql(std::string const& statement) {
        sqlite3* db = nullptr;
        sqlite3_open(database.c_str(), &db);
        char* message = nullptr;
        int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << statement;
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // A failed read is recorded as a test failure and returns an empty list, so callers still get
    // something to compare.
    std::vector<StoredRewrite> rewrites() {
        auto r = services::transfer::current_rewrites(database);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<StoredRewrite>();
    }
    // "name:pattern>replacement" of each rewrite in the user's order, switched-off ones marked.
    std::string rewrite_summary() {
        std::string out;
        for (auto const& r : rewrites())
            out += fmt::format("{}{}:{}>{}{}", out.empty() ? "" : " ", r.name, r.pattern, r.replacement,
                               r.active ? "" : " (off)");
        return out;
    }
    std::vector<StoredRule> rows() {
        auto r = services::transfer::current_rules(database);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<StoredRule>();
    }
    // "name=application@position" in the user's order.
    std::string summary() {
        auto set = rows();
        // Sorts by position, with a row lacking one sorting as 1 << 30, after any ordinary
        // position; rows sharing a position fall back to their id.
        std::ranges::sort(set, {},
                          [](StoredRule const& r) { return std::pair(r.position.value_or(1 << 30), r.id); });
        std::string out;
        for (auto const& r : set)
            out += fmt::format("{}{}={}@{}", out.empty() ? "" : " ", r.name, r.application,
                               r.position.value_or(-1));
        return out;
    }
};

// Values are spliced straight into the SQL without escaping, so names, matchers and applications
// here must contain no single quote. Extra columns and values are passed with their own leading
// comma, e.g. ", active" and ", 0".
std::string insert(std::string const& name, std::string const& matchers, std::string const& app, int position,
                   std::string const& extra_columns = "", std::string const& extra_values = "") {
    return fmt::format(
        "INSERT INTO rules (name, type, matchers, application, position{}) VALUES ('{}', 'link', "
        "'{}', '{}', {}{});",
        extra_columns, name, matchers, app, position, extra_values);
}

// Reads then plans in one call; a reading error is passed on unchanged as the plan's error.
core::Result<tr::Plan> plan_for(Home& home, std::string const& text,
                                nlohmann::json const& settings = nlohmann::json::object()) {
    auto document = tr::read_document(text);
    if (!document)
        return std::unexpected(document.error());
    return tr::make_plan(*document, home.rows(), settings);
}

// Three stored rules meet three in the file: "Same" differs only in case, which normalisation
// removes, so it counts as already the same; "Changed" is replaced; "New" is added; "Mine" is not
// in the file and is left alone.
TEST(TransferImport, ReplacesByNameInPlaceAddsAfterAndLeavesTheRest) {
    Home home;
    home.sql(insert("Same", R"([{"type":"domain","value":"same.example"}])", "Firefox", 1) +
             insert("Changed", R"([{"type":"domain","value":"old.example"}])", "Firefox", 2) +
             insert("Mine", R"([{"type":"domain","value":"mine.example"}])", "Chromium", 3));
    auto const text =
        doc(rule("New", github) + ", " + rule("Changed", R"({"kind": "host", "value": "new.example"})") +
            ", " + rule("Same", R"({"kind": "domain", "value": "SAME.example"})"));
    auto document = tr::read_document(text);
    ASSERT_TRUE(document) << document.error();
    auto plan = tr::make_plan(*document, home.rows(), nlohmann::json::object());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(tr::describe(*plan),
              "Rules added: 1\n  New\nRules replaced: 1\n  Changed\nRules already the same: 1\n"
              "Rules left as they are: 1\n");
    sqlite3* db = nullptr;
    sqlite3_open(home.database.c_str(), &db);
    auto applied = tr::apply_rules(db, *document, *plan);
    sqlite3_close(db);
    ASSERT_TRUE(applied) << applied.error();
    // "Changed" keeps position 2 after being replaced, and "New" goes after the highest existing
    // position, 3, to 4.
    EXPECT_EQ(home.summary(), "Same=Firefox@1 Changed=Firefox@2 Mine=Chromium@3 New=Firefox@4");
    EXPECT_EQ(home.rows()[1].matchers, R"([{"type":"host","value":"new.example"}])");
}

// Two refusals on one plan: a later step failing, and the stored rules changing after planning.
// Neither may leave a change behind.
TEST(TransferImport, ChangesNothingWhenTheRulesMovedOrTheLastStepFails) {
    Home home;
    home.sql(insert("Keep", R"([{"type":"domain","value":"keep.example"}])", "Firefox", 1));
    auto const before = home.summary();
    auto document = tr::read_document(doc(rule("Keep", github) + ", " + rule("Added", github)));
    ASSERT_TRUE(document);
    auto plan = tr::make_plan(*document, home.rows(), nlohmann::json::object());
    ASSERT_TRUE(plan);
    sqlite3* db = nullptr;
    sqlite3_open(home.database.c_str(), &db);
    // The preferences' write fails: the rules written before it are taken back.
    auto failed =
        tr::apply_rules(db, *document, *plan, [] { return core::Result<void>(core::error("disk full")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk full");
    EXPECT_EQ(home.summary(), before);
    // Another client renamed the rule the plan replaces: the plan no longer holds.
    home.sql("UPDATE rules SET name = 'Renamed'");
    auto moved = tr::apply_rules(db, *document, *plan);
    sqlite3_close(db);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("the rules changed since the import was planned")) << moved.error();
    // The rename made by the other client survives; the refused apply added nothing.
    EXPECT_EQ(home.summary(), "Renamed=Firefox@1");
}

// Wrappers are merged into the settings' linkWrappers by name, and only preferences whose value
// actually differs count as changed.
TEST(TransferImport, MergesWrappersByNameAndSetsTheGivenPreferences) {
    Home home;
    nlohmann::json settings = {{"linkWrappers",
                                {{{"name", "Mine"}, {"host", "m.example"}, {"param", "u"}},
                                 {{"name", "Shared"}, {"host", "old.example"}, {"param", "u"}}}},
                               {"holdShiftToChoose", true},
                               {"windowPosition", {1, 2}}};
    auto plan =
        plan_for(home, doc("", R"("wrappers": [{"name": "Shared", "host": "new.example", "param": "u"},
                                                 {"name": "Theirs", "host": "t.example", "param": "to"}],
                                    "preferences": {"holdShiftToChoose": true, "whenNoRuleMatches": "ask"})"),
                 settings);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->wrappers_added, std::vector<std::string>{"Theirs"});
    EXPECT_EQ(plan->wrappers_replaced, std::vector<std::string>{"Shared"});
    // holdShiftToChoose is true in both, so only whenNoRuleMatches is reported.
    EXPECT_EQ(plan->preferences_changed, std::vector<std::string>{"whenNoRuleMatches"});
    auto const& after = plan->settings_after;
    // A setting the file does not mention passes through to settings_after untouched.
    EXPECT_EQ(after["windowPosition"], settings["windowPosition"]);
    EXPECT_EQ(after["whenNoRuleMatches"], "ask");
    ASSERT_EQ(after["linkWrappers"].size(), 3u);
    // "Shared" is replaced where it stood, index 1, keeping "Mine" first, and "Theirs" is appended
    // third.
    EXPECT_EQ(after["linkWrappers"][1]["host"], "new.example");
}

// Home one's rules, every column that takes part in a decision, some written as another client
// would (no position, a name twice, a matcher the engine skips, a row it cannot read).
constexpr char const* first_home_rules = R"SQL(
INSERT INTO rules (name, type, matchers, application, position, active, conditions, combination) VALUES
 ('Code', 'link', '[{"type":"domain","value":"github.com"},{"type":"host","value":"gitlab.example"}]', 'Firefox', 1, 1, NULL, 'any'),
 ('Pulls', 'link', '[{"type":"regex","value":"github\\.com/.+/pull/\\d+"}]', 'Chromium', 0, 1, NULL, 'any'),
 ('Off', 'link', '[{"type":"domain","value":"example.org"}]', 'Never', 2, 0, NULL, 'any'),
 ('Chat', 'link', '[{"type":"domain","value":"example.com"}]', 'Epiphany', 3, 1, '{"source":{"not":false,"apps":["slack.desktop"]}}', 'any'),
 ('Both', 'link', '[{"type":"domain","value":"docs.example"},{"type":"prefix","value":"https://docs.example/private/"}]', 'Vault', 4, 1, '{"modifiers":["shift"]}', 'all'),
 ('Code', 'link', '[{"type":"host","value":"code.example"},{"type":"mystery","value":"x"}]', 'Kate', 5, 1, NULL, 'any'),
 ('Broken', 'link', '{"not":"a list"}', 'Lost', 6, 1, NULL, 'any'),
 ('Late', 'link', '[{"type":"domain","value":"late.example"}]', 'Late app', NULL, 1, NULL, 'any');
)SQL";

// Exports one home, imports into an empty one, and checks that both decide every sample link the
// same way, including the reasons given.
TEST(TransferRoundTrip, AFreshHomeDecidesEveryLinkAsTheFirst) {
    Home first;
    first.sql(first_home_rules);
    std::vector<std::string> notes;
    auto const text = tr::write_document(first.rows(), nlohmann::json::object(),
                                         [&](std::string const& n) { notes.push_back(n); });
    // The second "Code" is renamed on export so that import by name cannot merge the two rules,
    // and "Broken" is dropped because its matchers are an object rather than a list.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "rule 6 (\"Code\") exported as \"Code (2)\": another rule has its name",
                         "rule 7 (\"Broken\") left out: its matchers are not a list of {type, value}"}));

    Home second;
    auto document = tr::read_document(text);
    ASSERT_TRUE(document) << document.error() << "\n" << text;
    auto plan = tr::make_plan(*document, second.rows(), nlohmann::json::object());
    ASSERT_TRUE(plan);
    // Eight stored rows minus the one left out gives seven additions.
    EXPECT_EQ(plan->added.size(), 7u);
    sqlite3* db = nullptr;
    sqlite3_open(second.database.c_str(), &db);
    auto applied = tr::apply_rules(db, *document, *plan);
    sqlite3_close(db);
    ASSERT_TRUE(applied) << applied.error();

    // Exported again, the second home gives the same file: nothing was lost or added on the way.
    EXPECT_EQ(tr::write_document(second.rows(), nlohmann::json::object()), text);

    // Both rule sets are built from stored rows, so the comparison covers the whole path through
    // storage and not only the document.
    auto const one = RuleSet::build(first.rows());
    auto const two = RuleSet::build(second.rows());
    Origin slack;
    slack.desktop_id = "slack.desktop";
    slack.app_id = "slack";
    Origin shift;
    // modifiers_known is set so that the "shift" condition can be judged at all; the default
    // origin leaves modifiers unknown.
    shift.modifiers = static_cast<Modifiers>(Modifier::Shift);
    shift.modifiers_known = true;
    struct Link {
        char const* url;
        Origin origin;
    };
    // Each link touches a row: the regex rule against the domain rule, the switched-off rule, the
    // source condition with and without slack, the all-combination rule with and without Shift and
    // on a path only its domain matches, the renamed rule whose unknown matcher is skipped, the
    // rule without a position, and a link no rule matches.
    std::vector<Link> const links{
        {"https://github.com/a/b", {}},         {"https://github.com/a/b/pull/12", {}},
        {"https://gitlab.example/x", {}},       {"https://example.org/", {}},
        {"https://example.com/", {}},           {"https://example.com/", slack},
        {"https://docs.example/private/x", {}}, {"https://docs.example/private/x", shift},
        {"https://docs.example/public", shift}, {"https://code.example/", {}},
        {"https://late.example/", {}},          {"https://unknown.example/", {}},
    };
    for (auto const& [url, origin] : links) {
        auto link = parse_link(url);
        ASSERT_TRUE(link);
        // Scope::All returns every matching rule, so both the order of matches and each reason
        // have to survive the trip.
        auto const a = one.decide(*link, Scope::All, origin);
        auto const b = two.decide(*link, Scope::All, origin);
        std::vector<std::string> apps_a, apps_b;
        for (auto const& m : a)
            apps_a.push_back(m.rule->application + " / " + m.reason);
        for (auto const& m : b)
            apps_b.push_back(m.rule->application + " / " + m.reason);
        EXPECT_EQ(apps_a, apps_b) << url;
    }
    // "Pulls" was inserted second but has position 0, below Code's 1, so under Scope::Winner it
    // wins the pull-request link and Chromium is chosen.
    EXPECT_EQ(
        one.decide(*parse_link("https://github.com/a/b/pull/12"), Scope::Winner).front().rule->application,
        "Chromium");
}

// Reading refuses oversized files and directories by kind, reports a missing file as an I/O fault,
// and writing keeps an existing file unless forced.
TEST(TransferFiles, RefusesAHugeFileWithoutReadingItAndNeverOverwritesUnasked) {
    TempDir dir;
    auto const huge = dir.path / "huge.json";
    { std::ofstream out(huge); }
    // 100 << 20 bytes is 100 MiB, above the 64 MiB limit, so the refusal has to come from the size
    // alone.
    fs::resize_file(huge, 100u << 20); // sparse: nothing is written, and nothing need be read
    auto read = services::transfer::read_file(huge);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, services::transfer::Fault::Refused);
    EXPECT_EQ(read.error().text, "larger than 64 MiB; a rules file is refused beyond that");
    EXPECT_EQ(services::transfer::read_file(dir.path).error().fault, services::transfer::Fault::Refused);
    EXPECT_EQ(services::transfer::read_file(dir.path / "missing").error().fault,
              services::transfer::Fault::Io);

    auto const target = dir.path / "rules.json";
    // The third argument is the force flag; without it an existing target is kept and the first
    // write's content remains.
    ASSERT_TRUE(services::transfer::write_file(target, "one", false));
    auto again = services::transfer::write_file(target, "two", false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "the file exists; --force replaces it");
    EXPECT_EQ(read_file(target), "one");
    ASSERT_TRUE(services::transfer::write_file(target, "two", true));
    EXPECT_EQ(read_file(target), "two");
}

// Valid cases have an empty problem, which any message starts with, so for them only mode and file
// are really checked.
TEST(TransferCommandLine, ExportAndImportTakeOneFileAndTheirOwnSwitches) {
    using instance::Mode;
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::string file;
        std::string problem;
    };
    std::vector<Case> const cases{
        {{"--export", "rules.json"}, Mode::Export, "rules.json", ""},
        {{"--export=rules.json", "--force"}, Mode::Export, "rules.json", ""},
        {{"--import", "-"}, Mode::Import, "-", ""}, // names a file, whatever it looks like
        {{"--dry-run", "--import", "r.json"}, Mode::Import, "r.json", ""},
        {{"--import"}, Mode::Invalid, "", "--import needs a file"},
        {{"--import="}, Mode::Invalid, "", "--import needs a file"},
        {{"--import", "a.json", "b.json"}, Mode::Invalid, "", "--import takes one file and nothing else"},
        {{"--import", "a.json", "--export", "b.json"}, Mode::Invalid, "", "--export goes alone"},
        {{"--export", "a.json", "--dry-run"}, Mode::Invalid, "", "--dry-run goes with --import"},
        {{"--import", "a.json", "--force"}, Mode::Invalid, "", "--force goes with --export"},
        {{"--which", "https://a.example/", "--export", "a.json"}, Mode::Invalid, "", "--export goes alone"},
        {{"--export", "a.json", "--which", "https://a.example/"}, Mode::Invalid, "", "--which goes alone"},
        {{"https://a.example/", "--import", "a.json"}, Mode::Invalid, "", "links cannot be routed together"},
    };
    for (auto const& c : cases) {
        auto got = instance::parse_command_line(c.args);
        // Only the first argument labels a failure, so cases starting alike are told apart by the
        // failing line.
        EXPECT_EQ(got.mode, c.mode) << c.args.front();
        if (c.mode != Mode::Invalid) {
            EXPECT_EQ(got.file, c.file) << c.args.front();
        }
        EXPECT_TRUE(got.problem.starts_with(c.problem)) << c.args.front() << ": " << got.problem;
    }
}

} // namespace

// Rewrites change the link every rule sees, so a file without them would not decide as the home it
// came from: they travel in order, switched off or on, and an import replaces them by name.
TEST(TransferRewrites, TravelInOrderAndReplaceByName) {
    // Positions 2, 1, 3 differ from insertion order, so a correct export lists "Old reddit", "To
    // xcancel", "Secure", and "Old reddit" is switched off.
    Home first;
    first.sql("INSERT INTO rewrites (name, pattern, replacement, active, position) VALUES "
              "('To xcancel', '//twitter\\.com/', '//xcancel.com/', 1, 2), "
              "('Old reddit', '//www\\.reddit\\.com/', '//old.reddit.com/', 0, 1), "
              "('Secure', '^http:', 'https:', 1, 3)");
    // The empty braces stand for no note callback; the fourth argument carries the first home's
    // rewrites into the document.
    auto const text = tr::write_document(first.rows(), nlohmann::json::object(), {}, first.rewrites());
    auto document = tr::read_document(text);
    ASSERT_TRUE(document) << document.error() << "\n" << text;

    Home fresh;
    auto plan = tr::make_plan(*document, fresh.rows(), nlohmann::json::object(), fresh.rewrites());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->rewrites_added, (std::vector<std::string>{"Old reddit", "To xcancel", "Secure"}));
    // The document holds no rules, yet the plan must report changes because rewrites are added.
    EXPECT_TRUE(plan->changes_rules());
    sqlite3* db = nullptr;
    sqlite3_open(fresh.database.c_str(), &db);
    auto applied = tr::apply_rules(db, *document, *plan);
    sqlite3_close(db);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(fresh.rewrite_summary(), first.rewrite_summary());
    auto const link = *parse_link("http://twitter.com/a?b=1");
    auto const a = rewrite(link, Rewrites::build(first.rewrites()));
    auto const b = rewrite(link, Rewrites::build(fresh.rewrites()));
    EXPECT_EQ(a.link.href, b.link.href);
    EXPECT_EQ(b.link.href, "https://xcancel.com/a?b=1");

    // Another home with one of the same name: replaced in its place, the others after its own.
    Home other;
    other.sql("INSERT INTO rewrites (name, pattern, replacement, active, position) VALUES "
              "('Mine', 'a', 'b', 1, 1), ('Secure', '^http:', 'https:', 0, 2)");
    // "Secure" exists here, switched off at position 2, so it is replaced in place; the other two
    // are added after this home's own rewrites.
    plan = tr::make_plan(*document, other.rows(), nlohmann::json::object(), other.rewrites());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->rewrites_added, (std::vector<std::string>{"Old reddit", "To xcancel"}));
    EXPECT_EQ(plan->rewrites_replaced, (std::vector<std::string>{"Secure"}));
    // A rewrite added meanwhile under a name of the file: the plan no longer holds, nothing changes.
    other.sql(
        "INSERT INTO rewrites (name, pattern, replacement, position) VALUES ('Old reddit', 'x', 'y', 3)");
    sqlite3_open(other.database.c_str(), &db);
    EXPECT_FALSE(tr::apply_rules(db, *document, *plan));
    sqlite3_close(db);
    // Refused without a trace: the home's three rewrites are exactly as before.
    EXPECT_EQ(other.rewrite_summary(), "Mine:a>b Secure:^http:>https: (off) Old reddit:x>y");
    other.sql("DELETE FROM rewrites WHERE name = 'Old reddit'");
    sqlite3_open(other.database.c_str(), &db);
    // With the clash gone, the same plan fits again and applies: "Secure" is now on in its old
    // place, and the added rewrites follow in the file's order, "Old reddit" still switched off.
    applied = tr::apply_rules(db, *document, *plan);
    sqlite3_close(db);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(other.rewrite_summary(),
              "Mine:a>b Secure:^http:>https: Old reddit://www\\.reddit\\.com/>//old.reddit.com/ "
              "(off) To xcancel://twitter\\.com/>//xcancel.com/");
}
