// Whatever values a page binds, the SQL binding runs the statement or answers with SQLite's error,
// never crashes, and a bound value reads back as what was bound (texts exactly, numbers as
// numbers, lists and maps as their JSON text).
// Input: the first byte picks the statement (the pages' own, and a read-back), the rest is the
// `values` list as a page sends it.
#include "bridge/bridge.h"
#include "program/program.h"
#include "services/sql_exec.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view statements[] = {
    "SELECT ?1 AS a",
    "SELECT * from rules ORDER BY position IS NULL, position, id",
    "INSERT INTO rules (name, type, matchers, application, position) VALUES ($1, $2, $3, $4, "
    "(SELECT COALESCE(MAX(position), 0) + 1 FROM rules))",
    "DELETE FROM rules WHERE id = $1",
    "UPDATE rules SET name = $1, type = $2, matchers = $3, application = $4 WHERE id = $5",
    "UPDATE rules SET active = $1 WHERE id = $2",
    "UPDATE rules SET position = (SELECT key + 1 FROM json_each($1) WHERE json_each.value = rules.id) "
    "WHERE id IN (SELECT value FROM json_each($1))",
    "SELECT ?, ?2, $3, ? AS d; SELECT ?4 AS e",
    "SELECT :named",
};

struct Database {
    sqlite3* db{nullptr};
    services::sql::StatementCache cache;
    Database() {
        sqlite3_open(":memory:", &db);
        if (!services::run_migrations(db, program::rules_migrations()))
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static Database d;
    static unsigned runs = 0;
    if (size == 0)
        return 0;
    auto const values = bridge::parse_message({reinterpret_cast<char const*>(data + 1), size - 1});
    if (!values || !values->is_array())
        return 0;
    auto const which = data[0] % std::size(statements);
    services::sql::json rows = services::sql::json::array();
    auto const ran = services::sql::run(d.db, d.cache, statements[which], *values, &rows);
    if (which == 0 && !values->empty()) {
        if (!ran || rows.size() != 1)
            std::abort();
        auto const& bound = (*values)[0];
        auto const& got = rows[0]["a"];
        bool const same = bound.is_null()     ? got.is_null()
                          : bound.is_string() ? got == bound
                          : bound.is_number()
                              ? got.is_number() && (got.get<double>() == bound.get<double>() ||
                                                    std::isnan(bound.get<double>()))
                              : got == bound.dump();
        if (!same)
            std::abort();
    }
    if (++runs % 1000 == 0)
        (void)services::sql::run(d.db, d.cache, "DELETE FROM rules", services::sql::json::array(), nullptr);
    return 0;
}
