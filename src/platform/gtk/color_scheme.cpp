/*
 * Keeps GTK's prefer-dark setting in line with the settings portal's color-scheme value. A
 * bus-name watch drives everything. When the portal appears, the follower subscribes to
 * SettingChanged for the appearance namespace and reads the current value. When the portal
 * vanishes, it unsubscribes and falls back to the theme value recorded at construction. Reads and
 * change signals both end in apply, and every pending call shares one cancellable that the
 * destructor trips.
 */
#include "platform/gtk/color_scheme.h"

#include "glib/ptr.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace platform {
namespace {

constexpr char const* portal_name = "org.freedesktop.portal.Desktop";
constexpr char const* portal_path = "/org/freedesktop/portal/desktop";
constexpr char const* settings_iface = "org.freedesktop.portal.Settings";
constexpr char const* appearance = "org.freedesktop.appearance";
constexpr char const* color_scheme = "color-scheme";

// Read answers the value wrapped in a variant once more than ReadOne does (and some portals
// wrap it again): unwrap down to the number.
std::optional<guint32> scheme_of(GVariant* value) {
    // Takes its own reference, so each reset in the loop drops one layer without freeing the
    // caller's value. A Read reply holding a variant in a variant around u 1 takes two passes to
    // reach the number.
    glib::Variant held(g_variant_ref(value));
    while (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT))
        held.reset(g_variant_get_variant(held.get()));
    if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32))
        return g_variant_get_uint32(held.get());
    return std::nullopt;
}

} // namespace

ColorSchemeFollower::ColorSchemeFollower() {
    // Recorded before any portal answer, so that "no preference" can restore it later.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &m_theme_default, nullptr);
    // Never starts the portal: a desktop that has one runs it; one that starts later is heard then.
    m_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               &ColorSchemeFollower::appeared, &ColorSchemeFollower::vanished, this, nullptr);
}

ColorSchemeFollower::~ColorSchemeFollower() {
    // Cancelling first makes every pending read callback see CANCELLED and return without touching
    // this object.
    g_cancellable_cancel(m_cancel.get());
    if (m_watch != 0)
        g_bus_unwatch_name(m_watch);
    if (m_subscription != 0)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
}

void ColorSchemeFollower::apply(guint32 scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return;
    // 1 gives TRUE and 2 gives FALSE; 0 and any other value give the theme's recorded default.
    gboolean const dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : m_theme_default;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // Writes only on a change, so a repeated signal carrying the same value leaves the setting
    // untouched.
    if (now != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void ColorSchemeFollower::appeared(GDBusConnection* bus, gchar const*, gchar const*, gpointer data) {
    auto* self = static_cast<ColorSchemeFollower*>(data);
    // Guards against a second appearance adding a second subscription; vanished clears the id and
    // the bus.
    if (self->m_subscription == 0) {
        self->m_bus = glib::ref(bus);
        self->m_subscription = g_dbus_connection_signal_subscribe(
            bus, portal_name, settings_iface, "SettingChanged", portal_path, appearance,
            G_DBUS_SIGNAL_FLAGS_NONE, &ColorSchemeFollower::changed, self, nullptr);
    }
    // The subscription only reports later changes, so the current value is read here; ReadOne is
    // tried first.
    self->read(bus, true);
}

void ColorSchemeFollower::vanished(GDBusConnection*, gchar const*, gpointer data) {
    auto* self = static_cast<ColorSchemeFollower*>(data);
    if (self->m_subscription != 0) {
        g_dbus_connection_signal_unsubscribe(self->m_bus.get(), self->m_subscription);
        self->m_subscription = 0;
        self->m_bus.reset();
    }
    // Back to what the theme says.
    self->apply(0);
}

void ColorSchemeFollower::changed(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*,
                                  GVariant* parameters, gpointer data) {
    // A signal whose parameters are not two strings and a variant is ignored.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    gchar const* ns = nullptr;
    gchar const* key = nullptr;
    GVariant* value = nullptr;
    // The &s formats borrow the strings from parameters, while v yields a new reference, which
    // owned releases.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    glib::Variant owned(value);
    if (g_strcmp0(ns, appearance) == 0 && g_strcmp0(key, color_scheme) == 0)
        if (auto scheme = scheme_of(value))
            static_cast<ColorSchemeFollower*>(data)->apply(*scheme);
}

void ColorSchemeFollower::read(GDBusConnection* bus, bool one) {
    struct Ask {
        ColorSchemeFollower* self;
        bool one;
    };
    // ReadOne came with version 2 of the interface; older portals have Read only.
    g_dbus_connection_call(
        bus, portal_name, portal_path, settings_iface, one ? "ReadOne" : "Read",
        g_variant_new("(ss)", appearance, color_scheme), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        m_cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Freed on every path, the cancelled one included, since only this callback holds the
            // Ask.
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            glib::Error error;
            glib::Variant reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
            // Checked before anything else, because after cancellation self may already be
            // destroyed.
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
                return; // the follower is gone
            if (!reply) {
                // A portal without ReadOne is asked again through Read, whose extra variant layer
                // scheme_of unwraps.
                if (ask->one && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
                    ask->self->read(G_DBUS_CONNECTION(source), false);
                return; // no such setting: the theme decides
            }
            GVariant* value = nullptr;
            g_variant_get(reply.get(), "(v)", &value);
            glib::Variant owned(value);
            if (auto scheme = scheme_of(value))
                ask->self->apply(*scheme);
        },
        new Ask{this, one});
}

} // namespace platform
