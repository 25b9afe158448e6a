/*
 * Runs a text of one or more SQL statements on a SQLite connection, binding a JSON array of values
 * to their placeholders and collecting returned rows as JSON objects. run walks the text statement
 * by statement: it takes a prepared statement from the StatementCache when the remaining text
 * matches one, otherwise prepares it, then binds it through bind_all and steps it to the end. The
 * page authorizer installed by guard_page_connection keeps its refusal reason in a thread-local
 * string, which database_error reports and then clears. The cache pairs a most-recent-first list
 * with a multimap index keyed by statement text.
 */
#include "services/sql_exec.h"

#include "core/logging.h"
#include "core/text.h"

#include <fmt/format.h>
#include <glib.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace services::sql {

namespace {

// Why the guard last refused something on this thread; the authorizer runs inside the prepare or
// step of the caller's thread, and SQLite's own text for it says only "not authorized".
thread_local std::string refusal;

// Returning SQLITE_DENY makes the prepare fail with SQLITE_AUTH; the reason waits here for
// database_error.
int refuse(std::string why) {
    refusal = std::move(why);
    return SQLITE_DENY;
}

bool named(char const* name, std::initializer_list<std::string_view> names) {
    if (!name)
        return false;
    for (auto n : names)
        if (g_ascii_strcasecmp(name, std::string(n).c_str()) == 0)
            return true;
    return false;
}

int page_guard(void*, int action, char const* first, char const* second, char const*, char const*) {
    switch (action) {
    case SQLITE_ATTACH:
        // VACUUM rebuilds through a private temporary database, which has the empty name.
        if (first && *first == '\0')
            return SQLITE_OK;
        return refuse("not allowed: ATTACH DATABASE and VACUUM INTO reach files other than this database");
    case SQLITE_DETACH:
        return refuse("not allowed: DETACH DATABASE");
    case SQLITE_FUNCTION:
        if (named(second, {"load_extension"}))
            return refuse("not allowed: load_extension()");
        return SQLITE_OK;
    case SQLITE_PRAGMA:
        // Reading is harmless; setting these moves files or changes how changes reach the disk.
        if (named(first, {"wal_checkpoint"}) ||
            (second && named(first, {"journal_mode", "locking_mode", "synchronous", "journal_size_limit",
                                     "wal_autocheckpoint", "mmap_size", "temp_store_directory",
                                     "data_store_directory", "writable_schema"})))
            return refuse(fmt::format("not allowed: PRAGMA {}", first));
        return SQLITE_OK;
    // Reads, writes and schema changes within this database all pass.
    default:
        return SQLITE_OK;
    }
}

} // namespace

// The extended code keeps SQLITE_AUTH visible, and only then is the saved reason used. The reason
// is cleared on every call, whichever message was chosen.
std::string database_error(sqlite3* db) {
    int const code = sqlite3_extended_errcode(db);
    std::string const message = code == SQLITE_AUTH && !refusal.empty() ? refusal : sqlite3_errmsg(db);
    refusal.clear();
    return fmt::format("error returned from database: (code: {}) {}", code, message);
}

// Defensive mode makes SQLite refuse SQL that could corrupt the file directly; the authorizer adds
// the refusals listed in the header. Both last for the connection's life.
void guard_page_connection(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_set_authorizer(db, page_guard, nullptr);
}

// The entry leaves both the list and the index, so the caller owns the statement until give_back
// and two callers never hold the same one.
sqlite3_stmt* StatementCache::take(std::string const& sql) {
    auto it = m_index.find(sql);
    if (it == m_index.end())
        return nullptr;
    auto* stmt = it->second->second;
    m_order.erase(it->second);
    m_index.erase(it);
    return stmt;
}

// Resetting and clearing bindings leaves the next take a statement that starts from its first row
// with every placeholder NULL. The same text may be cached twice, so eviction searches the equal
// range for the entry pointing at the last list element instead of erasing by text. Example:
// capacity 2, giving back A, B, then C finalizes A.
void StatementCache::give_back(std::string const& sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    m_order.emplace_front(sql, stmt);
    m_index.emplace(sql, m_order.begin());
    while (m_order.size() > m_capacity) {
        auto& [old_sql, old_stmt] = m_order.back();
        for (auto [b, e] = m_index.equal_range(old_sql); b != e; ++b)
            if (b->second == std::prev(m_order.end())) {
                m_index.erase(b);
                break;
            }
        // Finalized before pop_back, because old_stmt refers into the element being removed.
        sqlite3_finalize(old_stmt);
        m_order.pop_back();
    }
}

// Connection's destructor calls this before closing, so no cached statement outlives its database.
void StatementCache::clear() {
    for (auto& [_, stmt] : m_order)
        sqlite3_finalize(stmt);
    m_order.clear();
    m_index.clear();
}

namespace {

// Which value of the list a placeholder takes: its 0-based position, or an error for named ones.
struct Binding {
    // Counts nameless "?" across all statements of one run: in "INSERT …(?); INSERT …(?)" the
    // second takes values[1].
    std::size_t nameless_next{0};
};

// "?3" and "$3" both give position 2, in any statement of the text; a bare "?" takes the next
// nameless position. Names such as ":a", "$x" or "?0" are errors.
core::Result<std::optional<std::size_t>> position_of(char const* name, Binding& state) {
    if (!name) // a nameless "?"
        return std::optional<std::size_t>(state.nameless_next++);
    std::string_view const n(name);
    if (n.size() > 1 && (n[0] == '?' || n[0] == '$')) {
        std::size_t number = 0;
        auto digits = n.substr(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc{} && end == digits.data() + digits.size() && number >= 1)
            return std::optional<std::size_t>(number - 1);
    }
    return core::error(
        fmt::format("encountered unexpected or invalid data: named placeholders are not supported: {}", n));
}

// Every JSON number binds as a double, so 3 is stored as 3.0. Text is copied by SQLite
// (SQLITE_TRANSIENT). Booleans, arrays and objects bind as compact JSON text: true becomes "true",
// [1,2] becomes "[1,2]".
int bind_value(sqlite3_stmt* stmt, int index, json const& value) {
    switch (value.type()) {
    case json::value_t::null:
        return sqlite3_bind_null(stmt, index);
    case json::value_t::string: {
        auto const& s = value.get_ref<std::string const&>();
        return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return sqlite3_bind_double(stmt, index, value.get<double>());
    default: {
        auto const s = value.dump(-1, ' ', false, json::error_handler_t::replace);
        return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
}

// Walks SQLite's parameter indexes 1 to count; one unsupported name fails the whole run.
core::Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, json const& values, Binding& state) {
    int const count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        auto position = LG_TRY(position_of(sqlite3_bind_parameter_name(stmt, i), state));
        // Past the end of the list, this and every later placeholder stay NULL.
        if (!position || *position >= values.size())
            break;
        if (bind_value(stmt, i, values[*position]) != SQLITE_OK)
            return core::error(database_error(db));
    }
    return {};
}

// Non-finite floats and text that is not valid UTF-8 become null, since the JSON cannot carry
// them. A blob becomes an array of byte numbers: X'0AFF' gives [10,255]. The text pointer is read
// before its byte count, which then counts the UTF-8 bytes.
json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: {
        double const d = sqlite3_column_double(stmt, i);
        return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case SQLITE_TEXT: {
        auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(stmt, i));
        std::string_view const s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        return core::is_valid_utf8(s) ? json(std::string(s)) : json(nullptr);
    }
    case SQLITE_BLOB: {
        auto const* p = static_cast<std::uint8_t const*>(sqlite3_column_blob(stmt, i));
        auto const n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        json bytes = json::array();
        for (std::size_t b = 0; b < n; ++b)
            bytes.push_back(p[b]);
        return bytes;
    }
    default:
        return nullptr;
    }
}

// Keeps the first 120 bytes for logging, turns line breaks and tabs into spaces, and marks a cut
// with an ellipsis.
std::string summary(std::string_view sql) {
    std::string s(sql.substr(0, std::min<std::size_t>(sql.size(), 120)));
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return sql.size() > 120 ? s + "…" : s;
}

} // namespace

// run starts no transaction, so statements finished before an error keep their effects.
// rows_affected sums over all statements.
core::Result<ExecuteResult> run(sqlite3* db, StatementCache& cache, std::string_view text, json const& values,
                                json* rows) {
    static json const empty = json::array();
    // A non-array leaves every placeholder NULL.
    json const& list = values.is_array() ? values : empty;
    ExecuteResult result;
    Binding binding;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string key;
        sqlite3_stmt* stmt = nullptr;
        char const* tail = nullptr;
        // A text of one statement is the common case: it is kept prepared for the next call.
        stmt = cache.take(std::string(rest));
        if (stmt) {
            key = std::string(rest);
            tail = rest.data() + rest.size();
        } else {
            // tail ends up just past the statement prepared; PERSISTENT tells SQLite the statement
            // may be kept and reused.
            if (sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size()), SQLITE_PREPARE_PERSISTENT,
                                   &stmt, &tail) != SQLITE_OK)
                return core::error(database_error(db));
            // Example: for "SELECT 1; " only spaces follow, so the key is the whole text, matching
            // a later take of the same text.
            auto const used = static_cast<std::size_t>(tail - rest.data());
            // The cache is looked up by the whole remaining text, so a last statement is keyed the same way.
            key = std::string(rest.substr(used).find_first_not_of(" \t\r\n;") == std::string_view::npos
                                  ? rest
                                  : rest.substr(0, used));
        }
        rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
        if (!stmt) // only white space or a comment was left
            continue;

        auto const started = std::chrono::steady_clock::now();
        // Only a statement that ends the text goes back to the cache; an earlier one has a key the
        // whole-text lookup would never find, so it is finalized.
        auto finish = [&](bool reuse) {
            if (reuse && rest.find_first_not_of(" \t\r\n;") == std::string_view::npos)
                cache.give_back(key, stmt);
            else
                sqlite3_finalize(stmt);
        };
        if (auto bound = bind_all(db, stmt, list, binding); !bound) {
            finish(false);
            return std::unexpected(bound.error());
        }
        std::uint64_t returned = 0;
        int rc;
        // Without rows the loop still steps to the end, so writes complete and returned rows are
        // counted.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            ++returned;
            if (!rows)
                continue;
            json row = json::object();
            int const columns = sqlite3_column_count(stmt);
            for (int i = 0; i < columns; ++i) {
                char const* name = sqlite3_column_name(stmt, i);
                // A repeated name keeps the first position and takes the last value.
                row[name ? name : ""] = column_value(stmt, i);
            }
            rows->push_back(std::move(row));
        }
        // The message is read first, so it is the failed step's and not that of finalizing.
        if (rc != SQLITE_DONE) {
            auto message = database_error(db);
            finish(false);
            return core::error(std::move(message));
        }
        // sqlite3_changes64 keeps the last write's count, so a SELECT after an INSERT would repeat
        // it; read-only statements add 0.
        std::uint64_t const changed =
            sqlite3_stmt_readonly(stmt) ? 0 : static_cast<std::uint64_t>(sqlite3_changes64(db));
        result.rows_affected += changed;
        auto const elapsed = std::chrono::steady_clock::now() - started;
        auto const ms = std::chrono::duration<double, std::milli>(elapsed).count();
        core::logging::debug("sql", fmt::format("{}; rows affected: {}, rows returned: {}, elapsed: {:.3f}ms",
                                                summary(key), changed, returned, ms));
        if (elapsed > std::chrono::seconds(1))
            core::logging::warn(
                "sql", fmt::format("slow statement: execution time exceeded alert threshold: {} ({:.0f}ms)",
                                   summary(key), ms));
        finish(true);
    }
    // The connection's last insert id, which comes from an earlier call when this text inserts
    // nothing.
    result.last_insert_id = sqlite3_last_insert_rowid(db);
    return result;
}

} // namespace services::sql
