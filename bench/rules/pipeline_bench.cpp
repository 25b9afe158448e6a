// The whole decision for a typical link (a Slack-wrapped link with tracking parameters) over 10,
// 1 000 and 100 000 domain rules and 50 rewrites, one of which applies: parsed, unwrapped, cleaned,
// rewritten, matched. `pipeline` is the workers' way (Router::decide), `pipeline_now` the main
// thread's (Router::decide_now, which route_decide tries first). Only the routing engine is linked.
#include "routing/router.h"
#include "routing/schema.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Any SQL error aborts the whole benchmark, so no run is timed over a half-built database.
void exec(sqlite3* db, std::string const& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        fmt::print(stderr, "{}\n", message ? message : "sqlite3_exec failed");
        std::abort();
    }
}

// One database per size with the program's schema and journal, filled once; two domain matchers a rule.
std::filesystem::path database(int rules) {
    // Sizes already built in this process are reused, so pipeline and pipeline_now share one file
    // per size. The pid in the name keeps runs in separate processes apart.
    static std::map<int, std::filesystem::path> made;
    if (auto it = made.find(rules); it != made.end())
        return it->second;
    auto const file = std::filesystem::temp_directory_path() /
                      fmt::format("lark-gate-bench-pipeline-{}-{}.db", getpid(), rules);
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, "PRAGMA journal_mode = WAL"); // as the program's database
    // The four schema steps, applied in order.
    for (auto step : {routing::create_rules_table_v1, routing::add_rule_position_v2, routing::add_rewrites_v3,
                      routing::add_rule_conditions_v4})
        exec(db, std::string(step));
    exec(db, "BEGIN");
    // The recursive CTE counts i from 0 to rules - 1, so there are exactly `rules` rows. Rule i
    // matches site{i}.example.com and alt{i}.example.org at position i + 1; doubled braces are
    // fmt's escape for literal braces.
    exec(db,
         fmt::format(
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
             "INSERT INTO rules (name, type, matchers, application, position) SELECT 'rule ' || i, "
             "'link', '[{{\"type\":\"domain\",\"value\":\"site' || i || '.example.com\"}},"
             "{{\"type\":\"domain\",\"value\":\"alt' || i || '.example.org\"}}]', 'Firefox', i + 1 FROM n",
             rules - 1));
    // 49 rewrites for other sites and one that takes the link's "www." off.
    for (int i = 0; i < 49; ++i)
        exec(db, fmt::format(
                     "INSERT INTO rewrites (name, pattern, replacement, position) VALUES ('mirror {0}', "
                     R"('^https?://(www\.)?host{0}\.example\.net/', 'https://mirror{0}.example.net/', {1}))",
                     i, i + 1));
    exec(db, "INSERT INTO rewrites (name, pattern, replacement, position) VALUES ('no www', "
             R"('//www\.(site\d+)\.example\.com/', '//$1.example.com/', 50))");
    exec(db, "COMMIT");
    sqlite3_close(db);
    return made[rules] = file;
}

std::string typical(int rules) {
    return fmt::format(
        "https://slack-redir.net/link?url=https%3A%2F%2Fwww.site{}.example.com%2Fpath%3Fq%3D1%26utm_"
        "source%3Dnews%26utm_medium%3Dmail%26fbclid%3DIwAR2x",
        rules / 2);
}

bool expected(routing::Decision const& d, int rules) {
    return d.matches.size() == 1 && d.unwrapped.size() == 1 && d.cleaned.size() == 3 &&
           d.rewritten.size() == 1 &&
           d.link.href == fmt::format("https://site{}.example.com/path?q=1", rules / 2);
}

void pipeline(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    routing::Router router(database(rules));
    auto const link = typical(rules);
    // The decision is checked once before timing; a skipped run does not enter the timed loop.
    if (auto first = router.decide(link, routing::Scope::Winner); !first || !expected(*first, rules))
        state.SkipWithError("not the expected decision");
    for (auto _ : state) {
        auto d = router.decide(link, routing::Scope::Winner);
        benchmark::DoNotOptimize(d);
    }
}

void pipeline_now(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    routing::Router router(database(rules));
    auto const link = typical(rules);
    if (!router.decide(link, routing::Scope::Winner)) // reads the rules into memory
        state.SkipWithError("no decision");
    // The result has two layers and both must be set: the call succeeded, and the main thread gave
    // an answer.
    auto first = router.decide_now(link, routing::Scope::Winner);
    if (!first || !*first || !expected(**first, rules))
        state.SkipWithError("the main thread did not answer as expected");
    for (auto _ : state) {
        auto d = router.decide_now(link, routing::Scope::Winner);
        benchmark::DoNotOptimize(d);
    }
}

// Where the time goes: the steps without the database, and the rewrites alone.
void steps_only(benchmark::State& state) {
    // No database path, so only the steps in memory are timed.
    routing::Router router({});
    auto const link = typical(10);
    for (auto _ : state) {
        auto d = router.steps_only(link);
        benchmark::DoNotOptimize(d);
    }
}

void rewrites_only(benchmark::State& state) {
    std::vector<routing::StoredRewrite> rows;
    for (int i = 0; i < 49; ++i)
        rows.push_back({i, fmt::format("mirror {}", i),
                        fmt::format(R"(^https?://(www\.)?host{}\.example\.net/)", i),
                        fmt::format("https://mirror{}.example.net/", i), true, i});
    rows.push_back({49, "no www", R"(//www\.(site\d+)\.example\.com/)", "//$1.example.com/", true, 49});
    auto const rewrites = routing::Rewrites::build(std::move(rows));
    auto const link = *routing::parse_link("https://www.site5.example.com/path?q=1");
    for (auto _ : state) {
        auto r = routing::rewrite(link, rewrites);
        benchmark::DoNotOptimize(r);
    }
}

// Each Arg value reaches the function as state.range(0), the number of rules.
BENCHMARK(steps_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(rewrites_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(pipeline)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(pipeline_now)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
