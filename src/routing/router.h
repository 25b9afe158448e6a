#pragma once

#include "core/result.h"
#include "routing/app_links.h"
#include "routing/expand.h"
#include "routing/origin.h"
#include "routing/rewrite.h"
#include "routing/rule_set.h"
#include "routing/unwrap.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace routing {

// The rules as the database holds them now. Any client may write the file (the pages through the
// SQL commands, the sqlite3 shell): every read checks the database's change counter and builds
// the rule set again only when it moved, so a lookup never sees a stale list.
class RulesRepository {
  public:
    static core::Result<std::unique_ptr<RulesRepository>> open(std::filesystem::path const& database,
                                                               Warn warn = {});
    ~RulesRepository();
    RulesRepository(RulesRepository const&) = delete;
    RulesRepository& operator=(RulesRepository const&) = delete;

    // Not thread-safe: the router serialises calls.
    core::Result<std::shared_ptr<RuleSet const>> current();
    // The set as last read, when the database has not changed since; nullptr otherwise.
    std::shared_ptr<RuleSet const> current_if_fresh();

  private:
    RulesRepository() = default;
    core::Result<std::int64_t> data_version();
    core::Result<std::vector<StoredRule>> read_rows();

    sqlite3* m_db{nullptr};
    sqlite3_stmt* m_version{nullptr};
    sqlite3_stmt* m_rows{nullptr};
    Warn m_warn;
    std::shared_ptr<RuleSet const> m_set;
    std::int64_t m_read_at{-1};
};

// What the user set for the steps before matching, as the preferences hold it now.
struct RoutingPreferences {
    std::shared_ptr<UserWrappers const> wrappers;
    bool expand_short_links{false};
    std::vector<std::string> short_hosts; // the user's, beside the built-in ones
    std::vector<AppLinkSpec> app_links;   // the user's, tried before the built-in ones
    bool remove_tracking{true};
};
using PreferencesSource = std::function<std::shared_ptr<RoutingPreferences const>()>;

struct Decision {
    Link link;                            // expanded, unwrapped, cleaned, rewritten; `text` as it arrived
    std::vector<std::string> expanded;    // each link a short link's redirects led to
    std::string expand_stopped;           // why a short link was kept as it was, when it was
    std::vector<UnwrapStep> unwrapped;    // each wrapper taken off, outermost first
    std::string unwrap_stopped;           // why the link was kept as given, when it was
    std::vector<std::string> cleaned;     // the tracking parameters taken out, by name
    std::string cleaned_url;              // the link without them, when any were
    std::vector<RewriteStep> rewritten;   // each rewrite that changed the link, in order
    std::string rewrite_stopped;          // why the rewrites were given up, when they were
    std::shared_ptr<RuleSet const> rules; // keeps the matches' rules alive
    std::vector<Match> matches;           // the winner first
    Origin origin;                        // where the link came from, as the decision saw it
};

nlohmann::ordered_json to_json(Decision const&);

// The one place a link's application is decided, whichever way the link arrived.
class Router {
  public:
    explicit Router(std::filesystem::path database, Warn warn = {}, PreferencesSource preferences = {},
                    ExpandLimits limits = {})
        : m_database(std::move(database)), m_warn(std::move(warn)), m_preferences(std::move(preferences)),
          m_expander(limits) {}

    // Thread-safe; may read the database.
    core::Result<Decision> decide(std::string_view url, Scope, Origin const& origin = {});
    // Answers without waiting and without touching the file beyond its change counter: nullopt
    // when the rules must be read again, another thread is reading them, or a regular
    // expression could take long, or a short link must be asked about. For the main thread.
    std::optional<core::Result<Decision>> decide_now(std::string_view url, Scope, Origin const& origin = {});
    // The steps before matching alone (no rules read, none matched); may ask a shortener.
    core::Result<Decision> steps_only(std::string_view url);

  private:
    core::Result<RulesRepository*> repository();
    // The steps before matching that need no rules; nullopt when a shortener would have to be
    // asked and `wait` is false.
    std::optional<Decision> prepare(Link given, bool wait);
    // The steps that need the rules database, and the match.
    void finish(Decision&, std::shared_ptr<RuleSet const>, Scope, Origin const&);

    std::filesystem::path m_database;
    Warn m_warn;
    std::mutex m_lock;
    std::unique_ptr<RulesRepository> m_repository;
    PreferencesSource m_preferences;
    Expander m_expander;
};

} // namespace routing
