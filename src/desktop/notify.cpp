#include "desktop/notify.h"

#include "glib/ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>

namespace notify {
namespace {

// Without an address in the environment or the standard socket, GIO would try to start a bus
// (dbus-launch): not for a notification.
bool session_bus_known() {
    char const* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    char const* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    g_autofree char* socket = g_build_filename(runtime, "bus", nullptr);
    return g_file_test(socket, G_FILE_TEST_EXISTS);
}

struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

struct Sending {
    std::unique_ptr<GMainLoop, LoopUnref> loop;
    glib::Object<GCancellable> cancellable;
    Notice notice;
    gint64 deadline; // monotonic, microseconds
    glib::Object<GDBusConnection> connection;
    bool pending = true; // a callback is still to come

    int ms_left() const { return int(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000)); }
    void finish() {
        pending = false;
        g_main_loop_quit(loop.get());
    }
};

void call_notify(Sending* n, bool markup) {
    g_autofree char* body =
        markup ? g_markup_escape_text(n->notice.body.c_str(), -1) : g_strdup(n->notice.body.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(n->notice.desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_dbus_connection_call(
        n->connection.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", n->notice.app_name.c_str(), 0u, "", n->notice.summary.c_str(), body,
                      nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, n->ms_left(), n->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            static_cast<Sending*>(data)->finish();
        },
        n);
}

// Whether the server shows markup in bodies decides whether the body is escaped for it.
void ask_capabilities(Sending* n) {
    g_dbus_connection_call(
        n->connection.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, n->ms_left(), n->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* n = static_cast<Sending*>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr && !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                n->finish(); // no server (or none in time): no notification
                return;
            }
            bool markup = false;
            if (reply != nullptr) {
                g_autofree char const** caps = nullptr;
                g_variant_get(reply, "(^a&s)", &caps);
                for (auto** c = caps; c != nullptr && *c != nullptr; ++c)
                    markup = markup || std::string_view(*c) == "body-markup";
            }
            call_notify(n, markup);
        },
        n);
}

} // namespace

void send(Notice const& notice, int budget_ms) {
    if (!session_bus_known())
        return;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr)
        return;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Left behind, not freed, when the time runs out with a callback still to come: the caller is
    // about to end, and that callback would otherwise find it gone.
    auto* n = new Sending{std::unique_ptr<GMainLoop, LoopUnref>(g_main_loop_new(context, FALSE)),
                          glib::adopt(g_cancellable_new()), notice,
                          g_get_monotonic_time() + budget_ms * G_GINT64_CONSTANT(1000)};
    // A private connection: the shared one would end the process with SIGTERM if the bus closed it.
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, n->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* n = static_cast<Sending*>(data);
            n->connection = glib::adopt(g_dbus_connection_new_for_address_finish(result, nullptr));
            if (!n->connection)
                n->finish();
            else
                ask_capabilities(n);
        },
        n);
    GSource* timeout = g_timeout_source_new(guint(budget_ms));
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        n->loop.get(), nullptr);
    g_source_attach(timeout, context);
    g_source_unref(timeout);
    g_main_loop_run(n->loop.get());
    if (n->pending) {
        g_main_context_pop_thread_default(context);
        return;
    }
    delete n;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace notify
