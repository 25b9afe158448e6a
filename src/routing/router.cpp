/*
 * Turns a URL into a routing Decision. prepare expands short links, unwraps wrapper links and
 * strips tracking; finish then runs the rewrites and the rule set's decide. RulesRepository loads
 * the rules and rewrites from SQLite and caches the built RuleSet against the database's
 * data_version counter, rebuilding it only when that counter moves. Router guards the repository
 * with m_lock. decide may wait for expansion and for the lock, while decide_now works only from
 * caches and returns nullopt whenever it would have to wait, when the cached rules are stale, when
 * a rule uses a regex, or when rewriting could be slow.
 */
#include "routing/router.h"

#include "routing/clean.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>

namespace routing {
namespace {

std::string sqlite_error(sqlite3* db) {
    return fmt::format("rules database: {}", sqlite3_errmsg(db));
}

// A NULL column gives an empty string; the byte count keeps text that holds NUL bytes whole.
std::string column_text(sqlite3_stmt* s, int i) {
    auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(s, i))) : std::string();
}

// Other clients may store the flag as text; read it the way a person would.
bool column_flag(sqlite3_stmt* s, int i) {
    // Numbers are true when nonzero, a float is truncated first, so 0.5 is false. Text is
    // lowercased in ASCII and is false only for "", "0", "false", "no" and "off", so "Yes" and
    // "TRUE" are true. NULL and blobs are false.
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return sqlite3_column_int64(s, i) != 0;
    case SQLITE_TEXT: {
        auto t = column_text(s, i);
        for (auto& c : t)
            c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return !(t.empty() || t == "0" || t == "false" || t == "no" || t == "off");
    }
    default:
        return false;
    }
}

// Text must be entirely a base-10 integer: "12" gives 12, while "12a" or " 12" give none. NULL and
// blobs give none.
std::optional<std::int64_t> column_position(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return sqlite3_column_int64(s, i);
    case SQLITE_TEXT: {
        auto t = column_text(s, i);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc{} && end == t.data() + t.size())
            return v;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

core::Result<std::vector<StoredRewrite>> read_rewrites(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    // `position IS NULL` is 0 for rows with a position, so those come first by position, and rows
    // without one follow by id.
    if (sqlite3_prepare_v2(db,
                           "SELECT id, name, pattern, replacement, active, position FROM rewrites ORDER BY "
                           "position IS NULL, position, id",
                           -1, &raw, nullptr) != SQLITE_OK) {
        // A database this version has not migrated yet (--which right after an upgrade) has none.
        sqlite3_stmt* exists = nullptr;
        // If the existence check itself cannot be prepared, the table is assumed to exist and the
        // original error is returned.
        bool table = true;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'rewrites'",
                               -1, &exists, nullptr) == SQLITE_OK)
            table = sqlite3_step(exists) == SQLITE_ROW;
        sqlite3_finalize(exists);
        if (!table)
            return std::vector<StoredRewrite>();
        return core::error(sqlite_error(db));
    }
    // Frees the statement on every return from here on.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, sqlite3_finalize);
    std::vector<StoredRewrite> rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(raw, 0), column_text(raw, 1), column_text(raw, 2),
                        column_text(raw, 3), column_flag(raw, 4), column_position(raw, 5)});
    // The loop ends on SQLITE_DONE or on an error; any other code is an error.
    if (rc != SQLITE_DONE)
        return core::error(sqlite_error(db));
    return rows;
}

core::Result<std::unique_ptr<RulesRepository>> RulesRepository::open(std::filesystem::path const& database,
                                                                     Warn warn) {
    std::unique_ptr<RulesRepository> r(new RulesRepository());
    r->m_warn = std::move(warn);
    // Never creates the file: the SQL facility made and migrated it before any window exists.
    int const rc =
        sqlite3_open_v2(database.c_str(), &r->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return core::error(r->m_db ? sqlite_error(r->m_db)
                                   : fmt::format("rules database: {}", sqlite3_errstr(rc)));
    // Waits up to 5000 ms on a locked database before failing with SQLITE_BUSY.
    sqlite3_busy_timeout(r->m_db, 5000);
    // data_version changes when another connection commits to the database, which is how a cached
    // rule set is known to be stale.
    if (sqlite3_prepare_v3(r->m_db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &r->m_version,
                           nullptr) != SQLITE_OK)
        return core::error(sqlite_error(r->m_db));
    // A database no newer version has opened yet (--which right after an upgrade) has no
    // conditions: its rules mean what they meant.
    for (char const* query :
         {"SELECT id, name, type, matchers, application, active, position, conditions, combination FROM "
          "rules",
          "SELECT id, name, type, matchers, application, active, position, NULL, 'any' FROM rules"})
        if (sqlite3_prepare_v3(r->m_db, query, -1, SQLITE_PREPARE_PERSISTENT, &r->m_rows, nullptr) ==
            SQLITE_OK)
            return r;
    return core::error(sqlite_error(r->m_db));
    return r;
}

RulesRepository::~RulesRepository() {
    // Statements are finalized before the connection is closed.
    sqlite3_finalize(m_version);
    sqlite3_finalize(m_rows);
    sqlite3_close_v2(m_db);
}

core::Result<std::int64_t> RulesRepository::data_version() {
    // Reset after the read as well, so the statement does not keep a read transaction open between
    // calls.
    sqlite3_reset(m_version);
    if (sqlite3_step(m_version) != SQLITE_ROW)
        return core::error(sqlite_error(m_db));
    auto v = sqlite3_column_int64(m_version, 0);
    sqlite3_reset(m_version);
    return v;
}

core::Result<std::vector<StoredRule>> RulesRepository::read_rows() {
    std::vector<StoredRule> rows;
    sqlite3_reset(m_rows);
    int rc;
    while ((rc = sqlite3_step(m_rows)) == SQLITE_ROW) {
        // A NULL conditions column gives no conditions, and a NULL combination reads as "any".
        rows.push_back(
            {sqlite3_column_int64(m_rows, 0), column_text(m_rows, 1), column_text(m_rows, 2),
             column_text(m_rows, 3), column_text(m_rows, 4), column_flag(m_rows, 5),
             column_position(m_rows, 6),
             sqlite3_column_type(m_rows, 7) == SQLITE_NULL ? std::nullopt
                                                           : std::optional(column_text(m_rows, 7)),
             sqlite3_column_type(m_rows, 8) == SQLITE_NULL ? std::string("any") : column_text(m_rows, 8)});
    }
    sqlite3_reset(m_rows);
    if (rc != SQLITE_DONE)
        return core::error(sqlite_error(m_db));
    return rows;
}

// Never rebuilds: a stale set or a failed version read gives nullptr, so decide_now never does the
// rebuild's work.
std::shared_ptr<RuleSet const> RulesRepository::current_if_fresh() {
    if (!m_set)
        return nullptr;
    auto version = data_version();
    return version && *version == m_read_at ? m_set : nullptr;
}

core::Result<std::shared_ptr<RuleSet const>> RulesRepository::current() {
    // A version equal to the one the cached set was read at means nothing has changed.
    auto const version = LG_TRY(data_version());
    if (m_set && version == m_read_at)
        return m_set;
    // The rows and the counter are read in one transaction, so a write in between is seen next time.
    if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return core::error(sqlite_error(m_db));
    auto rows = read_rows();
    auto rewrites = read_rewrites(m_db);
    auto const read_at = data_version();
    // Committed before any error is checked, so the transaction is closed on every path.
    sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (!rows)
        return std::unexpected(rows.error());
    if (!rewrites)
        return std::unexpected(rewrites.error());
    if (!read_at)
        return std::unexpected(read_at.error());
    auto set = RuleSet::build(std::move(*rows), m_warn);
    // Compiled here, once per version of the database, not once per link.
    if (!rewrites->empty())
        set.set_rewrites(std::make_shared<Rewrites const>(Rewrites::build(std::move(*rewrites), m_warn)));
    m_set = std::make_shared<RuleSet const>(std::move(set));
    // The version read inside the transaction, so a commit after it makes the set stale.
    m_read_at = *read_at;
    return m_set;
}

core::Result<RulesRepository*> Router::repository() {
    // Opened on first use. A failure is not kept, so the next call tries again; callers hold
    // m_lock.
    if (!m_repository)
        m_repository = LG_TRY(RulesRepository::open(m_database, m_warn));
    return m_repository.get();
}

// Short links first (where they lead may be wrapped), then the wrappers, then once more a short
// link that was inside a wrapper.
std::optional<Decision> Router::prepare(Link given, bool wait) {
    // Without preferences there is no expansion and there are no user wrappers, but tracking is
    // still removed.
    auto const preferences = m_preferences ? m_preferences() : nullptr;
    auto const user =
        preferences && preferences->wrappers ? preferences->wrappers->table() : std::span<Wrapper const>();
    Decision d;
    auto const is_short = [&](Link const& link) {
        if (link.scheme != "http" && link.scheme != "https")
            return false;
        auto const key = short_host_key(link);
        return std::ranges::find(built_in_short_hosts(), key) != built_in_short_hosts().end() ||
               std::ranges::find(preferences->short_hosts, key) != preferences->short_hosts.end();
    };
    // The link a short link leads to, `text` kept as given; the link itself when it cannot be told.
    auto const expanded = [&](Link link) -> std::optional<Link> {
        // is_short reads preferences, so it is reached only after the null check.
        if (!preferences || !preferences->expand_short_links || !is_short(link))
            return link;
        // With wait, the expander is asked to follow the link; without it, only a cached answer is
        // used, and having none makes prepare return nullopt.
        auto answer = wait ? m_expander.expand(link, is_short) : m_expander.cached(link.href);
        if (!answer)
            return std::nullopt;
        // A stopped or empty expansion keeps the link and records why.
        if (!answer->stopped.empty() || answer->hops.empty()) {
            d.expand_stopped = answer->stopped;
            return link;
        }
        d.expanded = answer->hops;
        // The last hop is where the chain ended.
        auto target = parse_link(answer->hops.back());
        if (!target)
            return link;
        target->text = std::move(link.text);
        return std::move(*target);
    };
    auto first = expanded(std::move(given));
    if (!first)
        return std::nullopt;
    auto u = unwrap(std::move(*first), user);
    d.unwrapped = std::move(u.steps);
    d.unwrap_stopped = std::move(u.stopped);
    d.link = std::move(u.link);
    // A second expansion happens only when unwrapping changed the link cleanly and nothing was
    // expanded before, so there are at most two: for example, a wrapper, then a short link inside
    // it, then its target.
    if (!d.unwrapped.empty() && d.unwrap_stopped.empty() && d.expanded.empty() && d.expand_stopped.empty()) {
        auto second = expanded(d.link);
        if (!second)
            return std::nullopt;
        // The inner link is unwrapped only when the second expansion produced hops.
        if (!d.expanded.empty() && d.expand_stopped.empty()) {
            auto inner = unwrap(std::move(*second), user);
            d.unwrapped.insert(d.unwrapped.end(), inner.steps.begin(), inner.steps.end());
            d.unwrap_stopped = std::move(inner.stopped);
            d.link = std::move(inner.link);
        }
    }
    if (!preferences || preferences->remove_tracking) {
        auto c = clean(std::move(d.link));
        d.link = std::move(c.link);
        d.cleaned = std::move(c.removed);
        if (!d.cleaned.empty())
            d.cleaned_url = d.link.href;
    }
    return d;
}

void Router::finish(Decision& d, std::shared_ptr<RuleSet const> rules, Scope scope, Origin const& origin) {
    // Rewrites run on the cleaned link, and the rules then match the rewritten one.
    if (auto const& rewrites = rules->rewrites()) {
        auto r = rewrite(std::move(d.link), *rewrites);
        d.link = std::move(r.link);
        d.rewritten = std::move(r.steps);
        d.rewrite_stopped = std::move(r.stopped);
    }
    d.matches = rules->decide(d.link, scope, origin, m_warn);
    d.origin = origin;
    // Keeps the rule set alive as long as the decision, since matches point into it.
    d.rules = std::move(rules);
}

core::Result<Decision> Router::decide(std::string_view url, Scope scope, Origin const& origin) {
    // Parsing and prepare run before the lock is taken, so slow expansion never holds it.
    auto d = std::move(*prepare(LG_TRY(parse_link(url)), true));
    std::shared_ptr<RuleSet const> rules;
    {
        std::lock_guard lock(m_lock);
        auto* repo = LG_TRY(repository());
        rules = LG_TRY(repo->current());
    }
    finish(d, std::move(rules), scope, origin);
    return d;
}

core::Result<Decision> Router::steps_only(std::string_view url) {
    // Reads no rules: only expansion, unwrapping and cleaning.
    return std::move(*prepare(LG_TRY(parse_link(url)), true));
}

std::optional<core::Result<Decision>> Router::decide_now(std::string_view url, Scope scope,
                                                         Origin const& origin) {
    auto parsed = parse_link(url);
    if (!parsed)
        return std::unexpected(parsed.error());
    auto d = prepare(std::move(*parsed), false);
    if (!d)
        return std::nullopt;
    std::shared_ptr<RuleSet const> rules;
    {
        // try_to_lock never waits for another thread, and a repository not yet opened is not
        // opened here.
        std::unique_lock lock(m_lock, std::try_to_lock);
        if (!lock.owns_lock() || !m_repository)
            return std::nullopt;
        rules = m_repository->current_if_fresh();
    }
    // Regex rules and rewrites that are not quick are left to decide.
    if (!rules || rules->has_regex() || (rules->rewrites() && !rules->rewrites()->quick(d->link)))
        return std::nullopt;
    finish(*d, std::move(rules), scope, origin);
    return std::move(*d);
}

// The first match is the chosen rule. Fields with nothing to report are null, and list fields are
// empty arrays.
nlohmann::ordered_json to_json(Decision const& d) {
    using json = nlohmann::ordered_json;
    auto match = [](Match const& m) {
        json j = json::object();
        j["id"] = m.rule->id;
        j["name"] = m.rule->name;
        j["application"] = m.rule->application;
        j["position"] = m.rule->position ? json(*m.rule->position) : json(nullptr);
        j["matcher"] = m.matcher
                           ? json::object({{"type", kind_name(m.matcher->kind)}, {"value", m.matcher->value}})
                           : json(nullptr);
        j["reason"] = m.reason;
        j["combination"] = combination_name(m.rule->combination);
        j["conditions"] = m.rule->conditions.empty() ? json(nullptr) : to_json(m.rule->conditions);
        return j;
    };
    json j = json::object();
    j["url"] = d.link.href; // as a browser reads it: the link that is opened
    j["given"] = d.link.text;
    j["host"] = d.link.host;
    j["application"] = d.matches.empty() ? json(nullptr) : json(d.matches.front().rule->application);
    j["rule"] = d.matches.empty() ? json(nullptr) : match(d.matches.front());
    j["reason"] = d.matches.empty() ? std::string("no rule matches this link") : d.matches.front().reason;
    j["matches"] = json::array();
    for (auto const& m : d.matches)
        j["matches"].push_back(match(m));
    j["unwrapped"] = json::array();
    for (auto const& step : d.unwrapped)
        j["unwrapped"].push_back(json::object({{"by", step.by}, {"url", step.url}}));
    j["unwrapStopped"] = d.unwrap_stopped.empty() ? json(nullptr) : json(d.unwrap_stopped);
    j["cleaned"] =
        d.cleaned.empty() ? json(nullptr) : json::object({{"removed", d.cleaned}, {"url", d.cleaned_url}});
    j["rewritten"] = json::array();
    for (auto const& step : d.rewritten)
        j["rewritten"].push_back(json::object({{"by", step.by}, {"url", step.url}}));
    j["rewriteStopped"] = d.rewrite_stopped.empty() ? json(nullptr) : json(d.rewrite_stopped);
    j["expanded"] = d.expanded;
    j["expandStopped"] = d.expand_stopped.empty() ? json(nullptr) : json(d.expand_stopped);
    j["origin"] = to_json(d.origin);
    return j;
}

} // namespace routing
