#include "desktop/app_listing.h"
#include "core/logging.h"
#include "core/text.h"
#include "desktop/installed.h"
#include "glib/ptr.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace desktop {

// The desktop entries a user can launch, named as the opener resolves "-a NAME" (Name, not display
// name); after each installed browser, its targets (private window, profiles, their private windows
// and containers: "<Name> — <profile name>" and so on), read afresh from the browser's own lists. A list that
// cannot be read leaves out that browser's profiles, with a warning; the rest of the catalogue is unaffected.
std::vector<Found> platform_catalogue() {
    std::vector<Found> found;
    for (auto& listed : platform_listing()) {
        found.push_back(std::move(listed.entry));
        if (listed.profiles)
            for (auto& profile : listed.profiles())
                found.push_back(std::move(profile));
    }
    return found;
}

std::vector<Listed> platform_listing() {
    std::vector<Listed> listed;
    auto const warn = [](std::string const& message) {
        core::logging::warn("apps", core::utf8_lossy(message));
    };
    g_autolist(GAppInfo) all = g_app_info_get_all();
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info))
            continue;
        char const* name = g_app_info_get_name(info);
        char const* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
        if (name == nullptr || file == nullptr)
            continue;
        Listed entry{{core::utf8_lossy(name), core::utf8_lossy(file)}, {}};
        char const* id = g_app_info_get_id(info);
        if (id != nullptr && desktop::browser_for(id) != nullptr) {
            // The browser's own list is read at each answer, as the profiles change without the entry.
            std::shared_ptr<GDesktopAppInfo> app = glib::ref(G_DESKTOP_APP_INFO(info));
            entry.profiles = [app, warn] {
                std::vector<Found> found;
                for (auto& target : desktop::targets_of(app.get(), desktop::roots_from_environment(), warn))
                    found.push_back({core::utf8_lossy(target.name), core::utf8_lossy(target.file),
                                     core::utf8_lossy(desktop::choice_key(target.choice))});
                return found;
            };
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

std::shared_ptr<void> platform_watch(std::function<void()> changed) {
    // GIO emits on the main context this is called from, after any entry folder changes.
    auto monitor = glib::adopt(g_app_info_monitor_get());
    auto const callback = glib::owned<std::function<void()>>(std::move(changed));
    gulong const handler = g_signal_connect_data(
        monitor.get(), "changed",
        G_CALLBACK(+[](GAppInfoMonitor*, gpointer f) { (*static_cast<std::function<void()>*>(f))(); }),
        callback.data, callback.closure_destroy, GConnectFlags(0));
    // Shared ownership of the monitor; the last owner disconnects before giving it back.
    std::shared_ptr<GAppInfoMonitor> const owner(std::move(monitor));
    return std::shared_ptr<void>(
        owner.get(), [owner, handler](void*) { g_signal_handler_disconnect(owner.get(), handler); });
}

} // namespace desktop
