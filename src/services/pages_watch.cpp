/*
 * Reacts to the application's pages stopping and restarting. On a stop, it hides visible windows
 * and remembers all but the picker. It also arms a one-shot GLib timer that calls restart_pages,
 * and posts a notification whose Restart action does the same. On a restart, it cancels the timer,
 * drops the notification, notes the time and shows the remembered windows again. `m_timer` holds
 * the pending source id, with 0 meaning none, and the destructor and on_exit cancel it so the
 * callback never runs on a gone object.
 */
#include "services/pages_watch.h"

#include "core/logging.h"
#include "services/link_handler.h"

#include <fmt/format.h>

#include <algorithm>

namespace services {
namespace {

// Pages that stayed up this long have earned the shortest wait again.
constexpr gint64 settled_us = 10 * 60 * G_USEC_PER_SEC;

// Under 120 s the wait is shown in seconds, otherwise in rounded minutes: 90 gives "90 s", and 150
// gives (150 + 30) / 60 = 3 minutes.
std::string wait_text(std::chrono::seconds wait) {
    auto const s = wait.count();
    if (s < 120)
        return fmt::format("{} s", s);
    return fmt::format("{} minutes", (s + 30) / 60);
}

} // namespace

PagesFacility::~PagesFacility() {
    cancel_timer();
}

core::Result<void> PagesFacility::initialize(app::Application& application) {
    // Kept for the timer and posted callbacks, so initialize must run before any stop is handled.
    m_app = &application;
    m_wait = m_settings.first_wait;
    return {};
}

void PagesFacility::cancel_timer() {
    if (m_timer)
        g_source_remove(m_timer);
    m_timer = 0;
}

void PagesFacility::on_pages_stopped(app::Application& application) {
    // Down again soon after a restart: wait longer this time.
    gint64 const now = g_get_monotonic_time();
    // With the default 30 s first wait and 30 min longest wait, repeated stops within ten minutes
    // of each restart wait 30, 60, 120 … 960 s, then 1800 s from then on. A stop after ten quiet
    // minutes, or before any restart, starts again at 30 s.
    if (m_restarted_at == 0 || now - m_restarted_at >= settled_us)
        m_wait = m_settings.first_wait;
    auto const wait = m_wait;
    m_wait = std::min(m_wait * 2, m_settings.longest_wait);

    // A dead page shows nothing and takes no drop.
    m_hidden.clear();
    for (auto const& label : application.window_labels())
        if (auto* w = application.window(label); w && w->is_visible()) {
            w->hide();
            // The picker is hidden but not remembered, so a restart does not bring it back.
            if (label != platform::labels::picker)
                m_hidden.insert(label);
        }

    // Only one restart is ever pending; a second stop replaces the first timer.
    cancel_timer();
    m_timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, guint(std::max<std::chrono::seconds::rep>(1, wait.count())),
        [](gpointer self) -> gboolean {
            auto* pages = static_cast<PagesFacility*>(self);
            // Cleared before the restart, so cancel_timer never removes a source that has already
            // finished.
            pages->m_timer = 0;
            pages->m_app->restart_pages();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    core::logging::warn("pages",
                        fmt::format("links open by the rules without the pages; the pages start again in {}",
                                    wait_text(wait)));

    auto const& identity = application.context().identity;
    // Replaces any earlier notice. Its action callback captures `this` and lives in `m_notice`,
    // which this object owns.
    m_notice = std::make_unique<desktop::Offer>(
        desktop::Notice{identity.product_name, identity.identifier,
                        identity.product_name + "'s windows stopped",
                        fmt::format("Links still open by your rules, and in your fallback application when "
                                    "no rule matches. The drop zone and Settings start again in {}.",
                                    wait_text(wait))},
        std::vector<desktop::Action>{{"restart", "Restart"}}, [this](std::string const& key) {
            if (key != "restart")
                return;
            core::logging::info("pages", "restart asked from the notification");
            // Not from inside the notification's own signal.
            m_app->platform().post([app = m_app] { app->restart_pages(); });
        });
}

void PagesFacility::on_pages_restarted(app::Application& application) {
    cancel_timer();
    m_notice.reset();
    m_restarted_at = g_get_monotonic_time();
    // std::exchange leaves `m_hidden` empty while the old set is walked; labels whose windows no
    // longer exist are skipped.
    for (auto const& label : std::exchange(m_hidden, {}))
        if (auto* w = application.window(label))
            w->show();
}

void PagesFacility::open_settings() {
    // Reuses an existing Settings window; otherwise one is created from the context's config. With
    // no config, nothing opens.
    auto* settings = m_app->window(platform::labels::settings);
    if (!settings)
        if (auto const* config = m_app->context().window(platform::labels::settings)) {
            auto created = m_app->create_window(*config);
            if (!created) {
                core::logging::warn("pages", fmt::format("cannot open Settings: {}", created.error()));
                return;
            }
            settings = *created;
        }
    if (settings) {
        settings->show();
        settings->set_focus();
    }
}

// The drop zone's tray menu, whose page is down: Quit quits, every other entry starts the pages
// again (Settings opens too).
bool PagesFacility::on_menu_without_page(app::Application& application, std::string const& label,
                                         std::string const& item_id) {
    // Returns false for any other window's menu, so it is left to other handling.
    if (label != platform::labels::main)
        return false;
    // Inside the click: the menu is still being handled.
    if (item_id == "quit") {
        core::logging::info("pages", "quit from the tray while the pages are down");
        application.platform().post([app = &application] { app->exit(0); });
        return true;
    }
    // The flag is captured by value, because `item_id` is a reference that may not outlive the
    // click.
    application.platform().post([this, settings = item_id == "settings"] {
        m_app->restart_pages();
        if (settings)
            open_settings();
    });
    return true;
}

void PagesFacility::on_exit(app::Application&) {
    // Stops a pending restart and drops the notice so neither acts during shutdown.
    cancel_timer();
    m_notice.reset();
}

} // namespace services
