#include "commands/app.h"
#include "core/text.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace commands::app {

// The desktop entries a user can launch, named as the opener resolves "-a NAME" (Name, not display name).
std::vector<Found> platform_catalogue() {
    std::vector<Found> found;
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
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

} // namespace commands::app
