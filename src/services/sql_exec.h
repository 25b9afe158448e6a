#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Running statement texts on one SQLite connection, with the pages' binding and value rules.
namespace services::sql {

using json = nlohmann::ordered_json;

// SQLite's error for the connection's last call; a statement the page guard refused gets its reason.
std::string database_error(sqlite3*);

// Keeps a page's statements inside the connection's own database: refuses attaching or writing
// other files (ATTACH, DETACH, VACUUM INTO), loading extensions, and pragmas that change the
// files or their journaling. Everything else, the pages' migrations included, runs as before.
void guard_page_connection(sqlite3*);

// Keeps up to `capacity` prepared statements per connection, least recently used out first.
class StatementCache {
  public:
    explicit StatementCache(std::size_t capacity = 100) : m_capacity(capacity) {}
    ~StatementCache() { clear(); }
    StatementCache(StatementCache const&) = delete;
    StatementCache& operator=(StatementCache const&) = delete;

    // A reset statement for this exact text, or nullptr when none is cached.
    sqlite3_stmt* take(std::string const& sql);
    void give_back(std::string const& sql, sqlite3_stmt*);
    void clear();

  private:
    std::size_t m_capacity;
    std::list<std::pair<std::string, sqlite3_stmt*>> m_order; // most recent first
    std::unordered_multimap<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> m_index;
};

struct ExecuteResult {
    std::uint64_t rows_affected{0};
    std::int64_t last_insert_id{0};
};

// Runs every statement of the text in order, binding `values` as the pages' placeholders say.
// With `rows`, the rows the statements return are collected there.
core::Result<ExecuteResult> run(sqlite3*, StatementCache&, std::string_view text, json const& values,
                                json* rows);

} // namespace services::sql
