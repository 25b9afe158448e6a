/*
 * Lists the applications registered for https links, leaving out the one whose id equals self_id,
 * each with its name and its themed icon as a PNG data URL. A caller can also be told when the
 * icon theme changes, so the icons can be read again. The watch lasts as long as the returned
 * shared_ptr; dropping it disconnects the handler.
 */
#include "platform/link_apps.h"

#include "glib/ptr.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

namespace platform {
namespace {

// With GTK_ICON_LOOKUP_FORCE_SIZE the theme scales whatever icon it finds to this size, so every
// data URL holds a 32×32 image.
constexpr int icon_size = 32;

std::optional<std::string> icon_data_url(GAppInfo* info) {
    GIcon* icon = g_app_info_get_icon(info);
    if (!icon)
        return std::nullopt;
    auto found = glib::adopt(gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, icon_size,
                                                            GTK_ICON_LOOKUP_FORCE_SIZE));
    if (!found)
        return std::nullopt;
    auto pixbuf = glib::adopt(gtk_icon_info_load_icon(found.get(), nullptr));
    if (!pixbuf)
        return std::nullopt;
    gchar* png = nullptr;
    gsize size = 0;
    bool const saved = gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr);
    // Taken over right after the call, so the buffer is freed on the failed-save return as well as
    // after encoding.
    glib::String owned_png(png);
    if (!saved)
        return std::nullopt;
    glib::String base64(g_base64_encode(reinterpret_cast<guchar const*>(png), size));
    return std::string("data:image/png;base64,") + base64.get();
}

} // namespace

std::vector<LinkApp> link_apps(std::string const& self_id) {
    std::vector<LinkApp> out;
    GList* all = g_app_info_get_all_for_type("x-scheme-handler/https");
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        char const* id = g_app_info_get_id(info);
        char const* name = g_app_info_get_name(info);
        // Entries without an id or a name are skipped, and so is the program's own entry.
        if (!id || !name || self_id == id)
            continue;
        out.push_back({id, name, icon_data_url(info)});
    }
    // The strings are already copied into `out`, so the list and each app info's reference can be
    // released here.
    g_list_free_full(all, g_object_unref);
    return out;
}

std::shared_ptr<void> watch_link_app_icons(std::function<void()> changed) {
    // No display (tests, --which): no theme to watch.
    if (gdk_screen_get_default() == nullptr)
        return {};
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // The std::function is freed through closure_destroy when the handler is disconnected, not
    // when this scope ends.
    auto const callback = glib::owned<std::function<void()>>(std::move(changed));
    gulong const handler = g_signal_connect_data(theme, "changed", G_CALLBACK(+[](GtkIconTheme*, gpointer f) {
                                                     (*static_cast<std::function<void()>*>(f))();
                                                 }),
                                                 callback.data, callback.closure_destroy, GConnectFlags(0));
    // The deleter holds a reference to the theme, so disconnecting always finds a live instance,
    // whoever else drops the theme first.
    std::shared_ptr<GtkIconTheme> const owner(glib::ref(theme));
    return std::shared_ptr<void>(
        owner.get(), [owner, handler](void*) { g_signal_handler_disconnect(owner.get(), handler); });
}

} // namespace platform
