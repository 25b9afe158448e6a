/*
 * Keeps recently routed links in a list bounded by count and bytes, and mirrors it into the
 * `recent_links` table of an SQLite database while the remember setting is on. Pages report each
 * routed link through `recent_record`; `record` stamps the time, adds the link to the list, queues
 * an append on a strand and emits the change event. At start `initialize` reads the setting from
 * settings.json, opens the connection, and then either loads the stored rows or deletes them.
 * `recent_remember` flips the flag at once, then rewrites or clears the table on the strand, and
 * answers the page only after that write; if the write fails, it puts the old flag back. Writes
 * after start go through `write`, so they run one at a time in the order they were asked for.
 */
#include "services/recent_links.h"

#include "core/logging.h"
#include "core/paths.h"
#include "platform/window_labels.h"
#include "services/sql.h"
#include "services/sql_exec.h"
#include "services/store.h"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

namespace services {
namespace {

// Longer names are no application's or target's; refused rather than shown cut.
constexpr std::size_t max_name_bytes = 1024;

// The three values `recent_link_from` accepts; the page gets an error naming them for anything
// else.
bool known_via(std::string_view via) {
    return via == "rule" || via == "picker" || via == "default";
}

// Wall-clock milliseconds since the Unix epoch, the unit `RecentLink::at_ms` and the `routed_at`
// column hold.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Finalizes its statement on every return path, including each early return through LG_TRY; after
// a failed prepare the handle is null, which sqlite3_finalize accepts.
struct Statement {
    sqlite3_stmt* s{nullptr};
    ~Statement() { sqlite3_finalize(s); }
};

// For SQL with no parameters and no rows; any failure becomes the connection's error message.
core::Result<void> exec(sqlite3* db, char const* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return core::error(sql::database_error(db));
    return {};
}

// A length of -1 makes SQLite read the SQL up to its terminating NUL.
core::Result<void> prepare(sqlite3* db, char const* sql, Statement& st) {
    if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK)
        return core::error(sql::database_error(db));
    return {};
}

// Only SQLITE_DONE counts as success, so a step that yields a row or any error code fails.
core::Result<void> step_done(sqlite3* db, Statement& st) {
    if (sqlite3_step(st.s) != SQLITE_DONE)
        return core::error(sql::database_error(db));
    return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the string need not outlive the
// call; the explicit length keeps any embedded NUL bytes.
void bind_text(Statement& st, int index, std::string const& text) {
    sqlite3_bind_text(st.s, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

// Parameters ?1 to ?6 follow the column list, so each field's bind index must match its position
// there.
core::Result<void> insert(sqlite3* db, RecentLink const& link) {
    Statement st;
    LG_TRY(prepare(db,
                   "INSERT INTO recent_links (routed_at, given, url, source, target, via) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   st));
    sqlite3_bind_int64(st.s, 1, link.at_ms);
    bind_text(st, 2, link.given);
    bind_text(st, 3, link.url);
    bind_text(st, 4, link.source);
    bind_text(st, 5, link.target);
    bind_text(st, 6, link.via);
    return step_done(db, st);
}

// Keeps the `keep` highest ids and deletes the rest: with keep 50 and 53 rows, the three lowest
// ids go. With keep 0 the subquery is empty and every row is deleted.
core::Result<void> keep_newest(sqlite3* db, std::size_t keep) {
    Statement st;
    LG_TRY(prepare(db,
                   "DELETE FROM recent_links WHERE id NOT IN "
                   "(SELECT id FROM recent_links ORDER BY id DESC LIMIT ?1)",
                   st));
    sqlite3_bind_int64(st.s, 1, std::int64_t(keep));
    return step_done(db, st);
}

// Runs `body` inside one write transaction; anything that fails rolls all of it back.
core::Result<void> transaction(sqlite3* db, auto body) {
    // BEGIN IMMEDIATE takes the write lock before the body runs, so contention with another writer
    // fails here instead of partway through the body.
    LG_TRY(exec(db, "BEGIN IMMEDIATE"));
    auto done = body();
    // A failing COMMIT is treated like a failing body: it too rolls back, and its error is what
    // the caller receives.
    if (done)
        done = exec(db, "COMMIT");
    if (!done)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
}

// sqlite3_column_text is called before sqlite3_column_bytes; a NULL value comes back as an empty
// string, and the byte count keeps text with embedded NUL bytes whole.
std::string column_text(sqlite3_stmt* s, int column) {
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(s, column));
    return text ? std::string(text, std::size_t(sqlite3_column_bytes(s, column))) : std::string();
}

} // namespace

// The time goes out under the key "at"; the other keys match the field names.
bridge::json to_json(RecentLink const& link) {
    return bridge::json::object({{"at", link.at_ms},
                                 {"given", link.given},
                                 {"url", link.url},
                                 {"source", link.source},
                                 {"target", link.target},
                                 {"via", link.via}});
}

// `given` defaults to the url and `source`/`target` to empty; `at_ms` stays 0 for `record` to
// fill. All fields are parsed before any check, so a missing `via` is reported before an empty
// url.
core::Result<RecentLink> recent_link_from(bridge::Args const& args) {
    RecentLink link;
    link.url = LG_TRY(args.required<std::string>("url"));
    link.given = LG_TRY(args.optional<std::string>("given")).value_or(link.url);
    link.source = LG_TRY(args.optional<std::string>("source")).value_or("");
    link.target = LG_TRY(args.optional<std::string>("target")).value_or("");
    link.via = LG_TRY(args.required<std::string>("via"));
    if (link.url.empty())
        return core::error(args.invalid("url", "no link"));
    if (!known_via(link.via))
        return core::error(
            args.invalid("via", fmt::format("unknown variant `{}`, expected one of `rule`, `picker`, "
                                            "`default`",
                                            link.via)));
    // Each name is bounded on its own; the size of the whole link is bounded later by
    // `RecentList::add`.
    if (link.source.size() > max_name_bytes || link.target.size() > max_name_bytes)
        return core::error(
            fmt::format("a source or target name over {} bytes is no application's", max_name_bytes));
    return link;
}

// Counts only the text of the five strings, not container or struct overhead, so `max_bytes`
// bounds the text held.
std::size_t RecentList::bytes(RecentLink const& link) {
    return link.given.size() + link.url.size() + link.source.size() + link.target.size() + link.via.size();
}

// Evicts from the front, the oldest end. With 50 links held, one more drops the oldest and leaves
// 50; with 3 MiB held and a 1.5 MiB link, old links go until the total plus 1.5 MiB fits in 4 MiB.
bool RecentList::add(RecentLink link) {
    auto const size = bytes(link);
    if (size > max_bytes)
        return false;
    // The loop stops at an empty list, and the link alone already fits, so it always ends with
    // room for it.
    while (!m_links.empty() && (m_links.size() >= max_links || m_bytes + size > max_bytes)) {
        m_bytes -= bytes(m_links.front());
        m_links.pop_front();
    }
    m_bytes += size;
    m_links.push_back(std::move(link));
    return true;
}

// Links over the byte bound on their own are skipped silently; when more than `max_links` are
// given, later ones push out earlier ones, so the newest stay.
void RecentList::assign(std::vector<RecentLink> oldest_first) {
    clear();
    for (auto& link : oldest_first)
        add(std::move(link));
}

void RecentList::clear() {
    m_links.clear();
    m_bytes = 0;
}

namespace recent_table {

// The inner query picks the `keep` highest ids; the outer one sorts them ascending, so callers
// such as `assign` receive them oldest first.
core::Result<std::vector<RecentLink>> read(sqlite3* db, std::size_t keep) {
    Statement st;
    LG_TRY(prepare(db,
                   "SELECT routed_at, given, url, source, target, via FROM "
                   "(SELECT * FROM recent_links ORDER BY id DESC LIMIT ?1) ORDER BY id",
                   st));
    sqlite3_bind_int64(st.s, 1, std::int64_t(keep));
    std::vector<RecentLink> links;
    int rc;
    // Any result other than a row or the end fails the whole read, and the rows already gathered
    // are dropped.
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
        links.push_back({sqlite3_column_int64(st.s, 0), column_text(st.s, 1), column_text(st.s, 2),
                         column_text(st.s, 3), column_text(st.s, 4), column_text(st.s, 5)});
    if (rc != SQLITE_DONE)
        return core::error(sql::database_error(db));
    return links;
}

core::Result<void> append(sqlite3* db, RecentLink const& link, std::size_t keep) {
    // The insert and the trim commit together: if the trim fails, the new row is rolled back too.
    return transaction(db, [&]() -> core::Result<void> {
        LG_TRY(insert(db, link));
        return keep_newest(db, keep);
    });
}

// Adds no bound of its own; the table ends up holding exactly the list it is given, in that order.
core::Result<void> replace(sqlite3* db, std::vector<RecentLink> const& oldest_first) {
    return transaction(db, [&]() -> core::Result<void> {
        LG_TRY(exec(db, "DELETE FROM recent_links"));
        for (auto const& link : oldest_first)
            LG_TRY(insert(db, link));
        return {};
    });
}

core::Result<void> clear(sqlite3* db) {
    return exec(db, "DELETE FROM recent_links");
}

// The query yields 1 when no row exists, so a nonzero column means the table is empty.
core::Result<bool> empty(sqlite3* db) {
    Statement st;
    LG_TRY(prepare(db, "SELECT NOT EXISTS (SELECT 1 FROM recent_links)", st));
    if (sqlite3_step(st.s) != SQLITE_ROW)
        return core::error(sql::database_error(db));
    return sqlite3_column_int(st.s, 0) != 0;
}

core::Result<std::vector<RecentLink>> at_start(sqlite3* db, bool remember) {
    if (remember)
        return read(db, RecentList::max_links);
    // Left by a run that ended before switching off took effect, or written by hand.
    if (!LG_TRY(empty(db))) {
        LG_TRY(clear(db));
        core::logging::info("recent", "deleted the stored recent links: \"Remember recent links\" is off");
    }
    return std::vector<RecentLink>();
}

core::Result<void> switched(sqlite3* db, bool on, std::vector<RecentLink> const& listed) {
    // Switching on writes the current list over whatever the table held.
    return on ? replace(db, listed) : clear(db);
}

} // namespace recent_table

core::Result<void> RecentFacility::initialize(app::Application& application) {
    m_app = &application;
    // A strand over the worker pool keeps database writes off the main thread and runs them one at
    // a time, in the order they were posted.
    m_writes.emplace(asio::make_strand(application.workers().executor()));
    // What the General tab stored; anything but true is off.
    if (auto* stores = application.facility<StoreFacility>()) {
        auto& table = application.bridge().app_resources();
        if (auto rid = stores->load(table, "settings.json"))
            if (auto store = table.get<Store>(*rid)) {
                auto const on = (*store)->get(setting_key).first;
                // A missing or non-boolean setting leaves remembering off.
                m_remember = on.is_boolean() && on.get<bool>();
            }
    }
    // The SQL facility has created and migrated the database by now. Without it the list lives in
    // memory only, which is what it does by default anyway.
    auto const dir = LG_TRY(core::app_config_dir(application.context().identity.identifier));
    // Only an unresolvable config directory or connection path fails `initialize`; a database that
    // cannot be opened only logs a warning, below.
    m_database = LG_TRY(resolve_connection("sqlite:lark-gate.db", dir));
    auto db = sql::open_connection(m_database, sql::Guard::None);
    if (!db) {
        core::logging::warn("recent", "recent links are kept in memory only: " + db.error());
        return {};
    }
    m_db = std::move(*db);
    // Runs here directly, before anything has been posted to the strand. On failure the in-memory
    // list stays empty.
    if (auto stored = recent_table::at_start(m_db->db, m_remember))
        m_list.assign(std::move(*stored));
    else
        core::logging::warn("recent", "cannot read or clear the stored recent links: " + stored.error());
    return {};
}

void RecentFacility::write(std::function<core::Result<void>(sqlite3*)> change,
                           std::function<void(core::Result<void>)> done) {
    // The task captures `this`, so the facility has to outlive every queued write.
    asio::post(*m_writes, [this, change = std::move(change), done = std::move(done)] {
        // Without a connection every change fails, and a `done` callback still receives that
        // failure.
        auto result =
            m_db ? change(m_db->db) : core::Result<void>(core::error("the database could not be opened"));
        if (done)
            done(std::move(result));
        else if (!result)
            core::logging::warn("recent", "cannot store the recent links: " + result.error());
    });
}

void RecentFacility::record(RecentLink link) {
    link.at_ms = now_ms();
    // `add` takes its own copy, so `link` can still be moved into the write below.
    if (!m_list.add(link)) {
        // Reached only when the link's own bytes exceed `max_bytes`; the message reports just the
        // url's size.
        core::logging::info(
            "recent", fmt::format("not listed among the recent links: a link of {} bytes", link.url.size()));
        return;
    }
    // The flag is read when the link is recorded; while remembering is off nothing is written.
    if (m_remember)
        write([link = std::move(link)](sqlite3* db) {
            return recent_table::append(db, link, RecentList::max_links);
        });
    // Pages hear of every listed link, whether or not it was stored.
    m_app->events().emit(changed_event, nullptr);
}

void RecentFacility::register_commands(app::Commands& commands) {
    commands.add("recent_list", app::On::Main, [this](bridge::Call const&, bridge::Args const&) {
        auto list = bridge::json::array();
        // `newest_first` builds a reversed copy of the list, so the page receives the newest link
        // first.
        for (auto const& link : m_list.newest_first())
            list.push_back(to_json(link));
        return core::Result<bridge::json>(std::move(list));
    });
    // The pages carry out most decisions (a drop, a clicked link a rule does not start at once,
    // a choice in the picker) and report each here.
    commands.add("recent_record", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const& args) -> core::Result<void> {
                     // Only the main window and the picker may report routed links.
                     if (call.caller.window_label != platform::labels::main &&
                         call.caller.window_label != platform::labels::picker)
                         return core::error("only the drop zone and the picker route links");
                     record(LG_TRY(recent_link_from(args)));
                     return {};
                 });
    // The General tab's switch: answers once the database holds what it says.
    commands.add_deferred(
        "recent_remember", app::On::Main,
        [this](bridge::Call const& call, bridge::Args const& args, bridge::Reply const& reply) {
            if (call.caller.window_label != platform::labels::settings)
                return reply.reject("only Settings changes whether recent links are remembered");
            auto const on = args.required<bool>("on");
            if (!on)
                return reply.reject(on.error());
            // The flag changes at once, so links recorded while the write waits follow the new
            // setting; `before` is kept to undo the change if the write fails.
            bool const before = m_remember;
            m_remember = *on;
            // Copied on the main thread: the change that runs on the strand reads only this copy,
            // never `m_list`.
            std::vector<RecentLink> listed(m_list.oldest_first().begin(), m_list.oldest_first().end());
            auto change = [on = *on, listed = std::move(listed)](sqlite3* db) {
                return recent_table::switched(db, on, listed);
            };
            // Queued behind any appends posted earlier. This callback runs on the strand, and the
            // reply is sent from there.
            write(std::move(change), [this, on = *on, before, reply](core::Result<void> result) {
                if (result) {
                    core::logging::info("recent", on ? "recent links are remembered"
                                                     : "recent links are no longer kept");
                    return reply.resolve(nullptr);
                }
                core::logging::error("recent",
                                     "cannot change where recent links are kept: " + result.error());
                // The flag is restored on the main thread, where it is otherwise read and written;
                // if switching on fails, remembering goes back to off.
                m_app->platform().post([this, before] { m_remember = before; });
                reply.reject(result.error());
            });
        });
}

} // namespace services
