#pragma once

#include "app/application.h"
#include "services/sql_pool.h"

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace services {

// One routed link, as "Recent links" lists it.
struct RecentLink {
    std::int64_t at_ms{0}; // when it was routed, Unix milliseconds
    std::string given;     // as it arrived
    std::string url;       // as it opened
    std::string source;    // where it came from (an application's name); empty when unknown
    std::string target;    // what opened it; empty: the desktop's default for such links
    std::string via;       // "rule", "picker" or "default"

    bool operator==(RecentLink const&) const = default;
};

bridge::json to_json(RecentLink const&);
// A link as a page reports it; `at_ms` is left for the caller. Refuses what the list would not show.
core::Result<RecentLink> recent_link_from(bridge::Args const&);

// The newest links, bounded in number and in bytes: the oldest go first.
class RecentList {
  public:
    static constexpr std::size_t max_links = 50;
    static constexpr std::size_t max_bytes = std::size_t(4) << 20;

    // False (and nothing changes) for a link that alone is over the byte bound.
    bool add(RecentLink);
    // Replaces the list with these, oldest first; the bounds hold as if each had been added.
    void assign(std::vector<RecentLink> oldest_first);
    void clear();

    std::deque<RecentLink> const& oldest_first() const { return m_links; }
    std::vector<RecentLink> newest_first() const { return {m_links.rbegin(), m_links.rend()}; }
    std::size_t size() const { return m_links.size(); }

  private:
    static std::size_t bytes(RecentLink const&);
    std::deque<RecentLink> m_links;
    std::size_t m_bytes{0};
};

// The `recent_links` table of the rules database. Each change is one transaction.
namespace recent_table {
// The newest `keep` rows, oldest first.
core::Result<std::vector<RecentLink>> read(sqlite3*, std::size_t keep);
// Adds the link and deletes all but the newest `keep` rows.
core::Result<void> append(sqlite3*, RecentLink const&, std::size_t keep);
// The table holds exactly these afterwards.
core::Result<void> replace(sqlite3*, std::vector<RecentLink> const& oldest_first);
core::Result<void> clear(sqlite3*);
core::Result<bool> empty(sqlite3*);

// At start: the stored links when they are remembered (oldest first); otherwise none, and any rows
// a run left behind are deleted.
core::Result<std::vector<RecentLink>> at_start(sqlite3*, bool remember);
// The switch flipped: on stores the links listed now, off deletes every stored one.
core::Result<void> switched(sqlite3*, bool on, std::vector<RecentLink> const& listed);
} // namespace recent_table

// The links routed lately, in memory; in the database too while "Remember recent links" is on
// (then read back at start). Off: nothing is written, the stored ones are deleted when it is
// switched off, and at start when a run ended before it could.
class RecentFacility final : public app::Facility {
  public:
    std::string_view name() const override { return "recent"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;

    // Main thread. Stamps the link with the time and keeps it; the pages hear of the change.
    void record(RecentLink);

    static constexpr char const* setting_key = "rememberRecentLinks";
    static constexpr char const* changed_event = "recent-changed";

  private:
    // Runs on the writes' strand, after the writes asked for before it.
    void write(std::function<core::Result<void>(sqlite3*)> change,
               std::function<void(core::Result<void>)> done = {});

    app::Application* m_app{nullptr};
    RecentList m_list;
    bool m_remember{false};
    std::filesystem::path m_database;
    // Opened at start, then used only on the strand.
    std::unique_ptr<sql::Connection> m_db;
    std::optional<asio::strand<asio::thread_pool::executor_type>> m_writes;
};

} // namespace services
