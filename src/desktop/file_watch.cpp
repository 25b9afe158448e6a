/*
 * Watches files through one shared Watch that holds a GIO monitor per path. Each monitor's changed
 * signal reaches on_event, which starts a single timeout when none is pending; on_settled clears
 * it and calls the callback. The returned handle owns the Watch, and dropping it disconnects the
 * signals, cancels the monitors and removes any pending timeout.
 */
#include "desktop/file_watch.h"

#include "core/logging.h"
#include "glib/ptr.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace desktop {
namespace {

struct Watch {
    std::vector<glib::Object<GFileMonitor>> monitors;
    std::function<void()> changed;
    guint settle_ms{0};
    guint pending{0}; // the timeout source of the call to come

    ~Watch() {
        // Signals first: a monitor may outlive this handle inside GIO for a moment.
        for (auto& m : monitors) {
            g_signal_handlers_disconnect_by_data(m.get(), this);
            g_file_monitor_cancel(m.get());
        }
        if (pending != 0)
            g_source_remove(pending);
    }

    static void on_event(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
        auto* self = static_cast<Watch*>(data);
        // Attribute and "done" hints change no bytes.
        if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED ||
            event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
            event == G_FILE_MONITOR_EVENT_UNMOUNTED)
            return;
        // Later events of a burst ride on the timeout already set, so the call comes settle after
        // the first event, not the last.
        if (self->pending != 0)
            return;
        self->pending = g_timeout_add(self->settle_ms, &Watch::on_settled, self);
    }

    static gboolean on_settled(gpointer data) {
        auto* self = static_cast<Watch*>(data);
        // Cleared before the call, so a change the callback itself causes opens a new window
        // instead of being swallowed.
        self->pending = 0;
        self->changed();
        return G_SOURCE_REMOVE;
    }
};

} // namespace

std::shared_ptr<void> watch_files(std::vector<std::filesystem::path> const& files,
                                  std::function<void()> changed, std::chrono::milliseconds settle) {
    auto watch = std::make_shared<Watch>();
    watch->changed = std::move(changed);
    watch->settle_ms = guint(settle.count());
    for (auto const& path : files) {
        auto file = glib::adopt(g_file_new_for_path(path.c_str()));
        glib::Error error;
        auto monitor = glib::adopt(
            g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, glib::out(error)));
        // A path that cannot be watched is logged and left out; the handle is returned even when
        // no monitor was made.
        if (!monitor) {
            core::logging::warn("files", fmt::format("cannot watch {}: {}", path.string(),
                                                     error ? error->message : "unknown error"));
            continue;
        }
        // Every change is wanted at once; the settling above does the coalescing.
        g_file_monitor_set_rate_limit(monitor.get(), 0);
        // The raw Watch pointer is the signal data, and the destructor disconnects by that same
        // pointer.
        g_signal_connect(monitor.get(), "changed", G_CALLBACK(&Watch::on_event), watch.get());
        watch->monitors.push_back(std::move(monitor));
    }
    return watch;
}

} // namespace desktop
