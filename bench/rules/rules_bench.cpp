// Deciding a link over 10, 1 000, 10 000 and 100 000 domain rules: the routing engine (a lookup
// of the host's parent names in the rule set kept in memory, after the database's change counter
// says it is current), beside the substring scan that SQL did before, over the same database.
#include "program/program.h"
#include "routing/router.h"
#include "services/sql.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

namespace {

constexpr char const* scan = "SELECT * from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) WHERE "
                             "json_each.value LIKE ?)";

// One database per size, filled once; every rule has two domain matchers.
std::filesystem::path database(int rules) {
    static std::map<int, std::filesystem::path> made;
    if (auto it = made.find(rules); it != made.end())
        return it->second;
    auto dir =
        std::filesystem::temp_directory_path() / fmt::format("lark-gate-bench-rules-{}-{}", getpid(), rules);
    std::filesystem::remove_all(dir);
    services::SqlFacility f({{"sqlite:lark-gate.db", program::rules_migrations()}});
    f.set_config_dir(dir);
    if (!f.load("sqlite:lark-gate.db"))
        std::abort();
    f.execute("sqlite:lark-gate.db", "BEGIN", {});
    for (int i = 0; i < rules; ++i)
        f.execute(
            "sqlite:lark-gate.db",
            "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, 'link', $2, "
            "'Firefox', $3)",
            nlohmann::ordered_json::array(
                {fmt::format("rule {}", i),
                 fmt::format(
                     R"([{{"type":"domain","value":"site{}.example.com"}},{{"type":"domain","value":"alt{}.example.org"}}])",
                     i, i),
                 i + 1}));
    f.execute("sqlite:lark-gate.db", "COMMIT", {});
    return made[rules] = dir;
}

// A subdomain of the middle rule's domain: one rule matches.
std::string url(int rules) {
    return fmt::format("https://www.site{}.example.com/path?q=1", rules / 2);
}

void engine(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    routing::Router router(database(rules) / "lark-gate.db");
    auto const link = url(rules);
    if (!router.decide(link, routing::Scope::Winner)) // the first read builds the set
        state.SkipWithError("no decision");
    for (auto _ : state) {
        auto d = router.decide(link, routing::Scope::Winner);
        if (!d || d->matches.size() != 1)
            state.SkipWithError("expected one matching rule");
        benchmark::DoNotOptimize(d);
    }
}

// What a change made by another client costs: the next decision reads every rule again.
void engine_after_change(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    auto const file = database(rules) / "lark-gate.db";
    routing::Router router(file);
    sqlite3* other = nullptr;
    sqlite3_open(file.c_str(), &other);
    auto const link = url(rules);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(other, "UPDATE rules SET position = position WHERE id = 1", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        auto d = router.decide(link, routing::Scope::Winner);
        if (!d || d->matches.size() != 1)
            state.SkipWithError("expected one matching rule");
    }
    sqlite3_close(other);
}

void sql_scan(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    services::SqlFacility f({});
    f.set_config_dir(database(rules));
    f.load("sqlite:lark-gate.db");
    auto const values = nlohmann::ordered_json::array({fmt::format("%www.site{}.example.com%", rules / 2)});
    for (auto _ : state) {
        auto rows = f.select("sqlite:lark-gate.db", scan, values);
        benchmark::DoNotOptimize(rows);
    }
}

BENCHMARK(engine)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(engine_after_change)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(sql_scan)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
