#include "commands/app.h"
#include "core/logging.h"
#include "core/text.h"
#include "profiles/installed.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace commands::app {

// The desktop entries a user can launch, named as the opener resolves "-a NAME" (Name, not display
// name); after each installed browser, one entry per profile ("<Name> — <profile name>"), read
// afresh from the browser's own list. A list that cannot be read leaves out that browser's
// profiles, with a warning; the rest of the catalogue is unaffected.
std::vector<Found> platform_catalogue() {
    std::vector<Found> found;
    auto const roots = profiles::roots_from_environment();
    auto const warn = [](std::string const& message) { logging::warn("apps", text::utf8_lossy(message)); };
    GList* all = g_app_info_get_all();
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info))
            continue;
        char const* name = g_app_info_get_name(info);
        char const* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
        if (name == nullptr || file == nullptr)
            continue;
        found.push_back({text::utf8_lossy(name), text::utf8_lossy(file)});
        for (auto& target : profiles::targets_of(G_DESKTOP_APP_INFO(info), roots, warn))
            found.push_back({text::utf8_lossy(target.name), text::utf8_lossy(target.file),
                             text::utf8_lossy(target.profile.key)});
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

} // namespace commands::app
