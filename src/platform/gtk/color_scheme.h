#pragma once

#include "glib/ptr.h"

#include <gio/gio.h>

namespace platform {

// GTK 3 does not read the desktop's light or dark preference from the settings portal
// (org.freedesktop.appearance color-scheme); web views take theirs from GTK's
// gtk-application-prefer-dark-theme. This sets that from the portal, while the portal is on the
// session bus, and follows its changes. "No preference" leaves what the theme said.
class ColorSchemeFollower {
  public:
    ColorSchemeFollower();
    ~ColorSchemeFollower();
    ColorSchemeFollower(ColorSchemeFollower const&) = delete;
    ColorSchemeFollower& operator=(ColorSchemeFollower const&) = delete;

    // The portal's value: 0 no preference, 1 prefer dark, 2 prefer light; anything else counts as 0.
    void apply(guint32 scheme);

  private:
    static void appeared(GDBusConnection*, gchar const*, gchar const*, gpointer);
    static void vanished(GDBusConnection*, gchar const*, gpointer);
    static void changed(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant*,
                        gpointer);
    void read(GDBusConnection*, bool one);

    gboolean m_theme_default{FALSE}; // the setting before the portal was heard
    guint m_watch{0};
    guint m_subscription{0};
    glib::Object<GDBusConnection> m_bus; // while subscribed
    glib::Object<GCancellable> m_cancel{glib::adopt(g_cancellable_new())};
};

} // namespace platform
