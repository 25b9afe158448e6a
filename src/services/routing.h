#pragma once

#include "app/application.h"
#include "routing/router.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace services {

// Puts the router on the bridge: `route_decide` (what a link would open in, and why) and
// `route_check_matcher` (the stored form of a matcher a user typed, or why it is refused).
// While a page listens for the event "rules-changed", it is emitted after any client (a page, the
// picker, the sqlite3 shell) writes the rules database; with no listener nothing watches the file.
class RoutingFacility final : public app::Facility {
  public:
    std::string_view name() const override { return "routing"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;

    routing::Router& router() { return *m_router; }
    // The routing preferences from settings.json, read again only when they changed. Thread-safe.
    std::shared_ptr<routing::RoutingPreferences const> preferences();

  private:
    void follow(bool heard);

    app::Application* m_app{nullptr};
    std::unique_ptr<routing::Router> m_router;
    std::filesystem::path m_database;
    std::shared_ptr<void> m_watch; // while "rules-changed" has listeners
    std::mutex m_preferences_lock;
    bridge::json m_preferences_read; // what the preferences below were made from
    std::shared_ptr<routing::RoutingPreferences const> m_preferences;
};

} // namespace services
