#pragma once

#include "app/application.h"
#include "desktop/notify.h"

#include <glib.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace services {

// Keeps the program usable while its pages are down (their web process kept ending): the dead
// windows go out of sight, a notification says so and offers to start them again, the tray's
// Settings and Quit are taken natively, and the pages start again by themselves after a wait that
// doubles each time they stop again soon after.
class PagesFacility final : public app::Facility {
  public:
    struct Settings {
        std::chrono::seconds first_wait{30};
        std::chrono::seconds longest_wait{std::chrono::minutes(30)};
    };
    explicit PagesFacility(Settings settings) : m_settings(settings) {}
    ~PagesFacility() override;

    std::string_view name() const override { return "pages"; }
    core::Result<void> initialize(app::Application&) override;
    void on_pages_stopped(app::Application&) override;
    void on_pages_restarted(app::Application&) override;
    bool on_menu_without_page(app::Application&, std::string const& label,
                              std::string const& item_id) override;
    void on_exit(app::Application&) override;

  private:
    void cancel_timer();
    void open_settings();

    Settings m_settings;
    app::Application* m_app{nullptr};
    std::chrono::seconds m_wait{0}; // before the next restart
    gint64 m_restarted_at{0};       // monotonic µs
    guint m_timer{0};
    std::set<std::string> m_hidden; // shown when the pages stopped
    std::unique_ptr<desktop::Offer> m_notice;
};

} // namespace services
