// The matching query over 10, 1 000, 10 000 and 20 000 rules: the SQL facility (pool, statement
// cache, binding, row conversion to JSON) against the same query on the bare SQLite C API.
#include "facilities/sql.h"
#include "rules_migrations.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

namespace {

constexpr char const* matching = "SELECT * from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) WHERE "
                                 "json_each.value LIKE ?)";

// One database per size, filled once.
std::filesystem::path database(int rules) {
    static std::map<int, std::filesystem::path> made;
    if (auto it = made.find(rules); it != made.end())
        return it->second;
    auto dir = std::filesystem::temp_directory_path() / fmt::format("lark-gate-bench-rules-{}-{}", getpid(), rules);
    std::filesystem::remove_all(dir);
    facilities::SqlFacility f({{"sqlite:lark-gate.db",
                                {{1, "Create Rules Table v1", std::string(lark_gate::create_rules_table_v1),
                                  facilities::MigrationKind::Up}}}});
    f.set_config_dir(dir);
    if (!f.load("sqlite:lark-gate.db"))
        std::abort();
    f.execute("sqlite:lark-gate.db", "BEGIN", {});
    for (int i = 0; i < rules; ++i)
        f.execute("sqlite:lark-gate.db",
                  "INSERT INTO rules (name, type, matchers, application) VALUES ($1, 'link', $2, 'Firefox')",
                  nlohmann::ordered_json::array(
                      {fmt::format("rule {}", i),
                       fmt::format(R"([{{"type":"domain","value":"site{}.example.com"}},{{"type":"domain","value":"alt{}.example.org"}}])", i, i)}));
    f.execute("sqlite:lark-gate.db", "COMMIT", {});
    return made[rules] = dir;
}

std::string host(int rules) { return fmt::format("%site{}.example.com%", rules / 2); }

void raw_sqlite(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    auto const file = database(rules) / "lark-gate.db";
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v3(db, matching, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    auto const pattern = host(rules);
    std::size_t found = 0;
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
            ++found;
        }
        sqlite3_reset(stmt);
    }
    if (found != state.iterations())
        state.SkipWithError("expected one matching rule");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

void facility(benchmark::State& state) {
    int const rules = static_cast<int>(state.range(0));
    facilities::SqlFacility f({});
    f.set_config_dir(database(rules));
    f.load("sqlite:lark-gate.db");
    auto const values = nlohmann::ordered_json::array({host(rules)});
    for (auto _ : state) {
        auto rows = f.select("sqlite:lark-gate.db", matching, values);
        if (!rows || rows->size() != 1)
            state.SkipWithError("expected one matching rule");
        benchmark::DoNotOptimize(rows);
    }
}

// 20 000 rules outgrow SQLite's default 2 MB page cache, which the bare API keeps.
BENCHMARK(raw_sqlite)->Arg(10)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(facility)->Arg(10)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
