/*
 * Shows desktop notifications over the session bus through a private GIO connection, in two ways.
 * send() blocks on a main context of its own until the server has answered or the budget has run
 * out. Offer works on the caller's thread-default context and keeps its notification open for
 * actions until it is destroyed. Both check that a bus can be found, connect as an authenticated
 * message-bus client, ask GetCapabilities, escape the body when the server reads markup, and call
 * Notify with a desktop-entry hint. A Sending record, or a shared State for Offer, carries the
 * connection through the chain of callbacks.
 */
#include "desktop/notify.h"

#include "glib/ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace desktop {
namespace {

// Without an address in the environment or the standard socket, GIO would try to start a bus
// (dbus-launch): not for a notification.
bool session_bus_known() {
    // An empty DBUS_SESSION_BUS_ADDRESS counts as unset, so the runtime folder is tried next.
    char const* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    char const* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    g_autofree char* socket = g_build_filename(runtime, "bus", nullptr);
    // Any kind of file named "bus" counts; whether it accepts connections is learnt only when
    // connecting.
    return g_file_test(socket, G_FILE_TEST_EXISTS);
}

// Shared by the connect, GetCapabilities and Notify callbacks in turn, each reaching it through
// the data pointer.
struct Sending {
    glib::MainLoop loop;
    glib::Object<GCancellable> cancellable;
    Notice notice;
    gint64 deadline; // monotonic, microseconds
    glib::Object<GDBusConnection> connection;
    bool pending = true; // a callback is still to come

    // Remaining budget in milliseconds, never below 1, because a GIO timeout of -1 means the
    // default rather than none. For example, 0.4 ms left divides down to 0 and is raised to 1, and
    // a deadline already past also gives 1.
    int ms_left() const { return int(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000)); }
    // Clearing pending is what lets send() free the record, since no callback will touch it after
    // this.
    void finish() {
        pending = false;
        g_main_loop_quit(loop.get());
    }
};

// Notify arguments in order: app name, 0 (a new notification rather than a replacement), no icon,
// summary, body, no actions, hints, and -1 (the server's own expiry). Its reply or error only ends
// the wait.
void call_notify(Sending* n, bool markup) {
    g_autofree char* body =
        markup ? g_markup_escape_text(n->notice.body.c_str(), -1) : g_strdup(n->notice.body.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(n->notice.desktop_entry.c_str()));
    // Urgency 1 is what the notification specification calls normal.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_dbus_connection_call(
        n->connection.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", n->notice.app_name.c_str(), 0u, "", n->notice.summary.c_str(), body,
                      nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, n->ms_left(), n->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Bound only so the reply, if any, is freed; the error is not asked for.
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
            // A server without GetCapabilities still gets the notification, with markup false and
            // the body unescaped; any other failure, including a timeout or cancellation, ends
            // without one.
            if (reply == nullptr && !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                n->finish(); // no server (or none in time): no notification
                return;
            }
            bool markup = false;
            if (reply != nullptr) {
                g_autofree char const** caps = nullptr;
                // "^a&s" yields strings borrowed from the reply, so only the array is freed here,
                // and reply must outlive the loop over caps.
                g_variant_get(reply, "(^a&s)", &caps);
                for (auto** c = caps; c != nullptr && *c != nullptr; ++c)
                    markup = markup || std::string_view(*c) == "body-markup";
            }
            call_notify(n, markup);
        },
        n);
}

} // namespace

// Returns at once, showing nothing, when no bus can be found or its address cannot be resolved.
void send(Notice const& notice, int budget_ms) {
    if (!session_bus_known())
        return;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr)
        return;
    glib::MainContext context(g_main_context_new());
    // Made thread-default so that the asynchronous calls below dispatch on this context, not the
    // caller's; it is popped again on both ways out.
    g_main_context_push_thread_default(context.get());
    // Left behind, not freed, when the time runs out with a callback still to come: the caller is
    // about to end, and that callback would otherwise find it gone.
    auto* n =
        new Sending{glib::MainLoop(g_main_loop_new(context.get(), FALSE)), glib::adopt(g_cancellable_new()),
                    notice, g_get_monotonic_time() + budget_ms * G_GINT64_CONSTANT(1000)};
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
    // The timer only quits the loop and leaves pending set, which is how the check below tells a
    // timeout from a finished chain. With the default budget of 1000 the loop runs at most about
    // one second.
    glib::Source const timeout(g_timeout_source_new(guint(budget_ms)));
    g_source_set_callback(
        timeout.get(),
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        n->loop.get(), nullptr);
    g_source_attach(timeout.get(), context.get());
    g_main_loop_run(n->loop.get());
    if (n->pending) {
        g_main_context_pop_thread_default(context.get());
        static_cast<void>(context.release()); // left behind with n
        return;
    }
    // Reached only when finish() ran, so no callback still refers to n.
    delete n;
    g_main_context_pop_thread_default(context.get());
}

namespace {

constexpr char const* bus_name = "org.freedesktop.Notifications";
constexpr char const* object_path = "/org/freedesktop/Notifications";

// Returns a floating variant, which the "@a{sv}" in Notify's arguments consumes.
GVariant* hints_for(std::string const& desktop_entry) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    return g_variant_builder_end(&hints);
}

} // namespace

// Outlives the Offer while any callback or signal subscription still holds a copy of its
// shared_ptr.
struct Offer::State {
    Notice notice;
    std::vector<Action> actions;
    std::function<void(std::string const&)> on_action;
    glib::Object<GCancellable> cancellable{glib::adopt(g_cancellable_new())};
    glib::Object<GDBusConnection> connection;
    std::vector<guint> subscriptions;
    // Zero means nothing to close: not yet shown, failed, or closed by the server.
    guint32 id{0}; // as the server numbers it, once shown and until closed
    // Set first by the destructor; every callback checks it before acting, since cancelled calls
    // still run their callbacks.
    bool withdrawn{false};

    // Each asynchronous step holds the state until its callback has run.
    static gpointer hold(std::shared_ptr<State> const& s) { return new std::shared_ptr<State>(s); }
    // Frees the heap copy made by hold() and returns its value, so each hold is matched by exactly
    // one take in its callback.
    static std::shared_ptr<State> take(gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        return *held;
    }

    // Unsubscribes first so that no signal reaches on_action during or after withdrawal. With no
    // id, it closes the connection at once; otherwise it asks the server to close the notification
    // and closes the connection only once that call has ended.
    void let_go() {
        for (auto id : std::exchange(subscriptions, {}))
            g_dbus_connection_signal_unsubscribe(connection.get(), id);
        if (!connection)
            return;
        if (id == 0) {
            g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
            return;
        }
        // The connection stays until the server has heard.
        g_dbus_connection_call(
            connection.get(), bus_name, object_path, bus_name, "CloseNotification", g_variant_new("(u)", id),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                auto const connection = glib::adopt(G_DBUS_CONNECTION(source)); // the reference taken below
                g_autoptr(GVariant) reply = g_dbus_connection_call_finish(connection.get(), result, nullptr);
                g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
            },
            nullptr);
        g_object_ref(connection.get()); // given back in the callback
        // A second let_go then only closes the connection.
        id = 0;
    }

    static void on_signal(GDBusConnection*, char const*, char const*, char const*, char const* signal,
                          GVariant* parameters, gpointer data) {
        // A copy: the action may let the offer go, and its subscriptions with it.
        auto const self = *static_cast<std::shared_ptr<State>*>(data);
        // Signals for other notifications of the same server also arrive here, because the
        // subscription filters by sender, interface, member and path, not by id.
        if (self->withdrawn || self->id == 0)
            return;
        if (std::string_view(signal) == "NotificationClosed") {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            // Once the server has closed it, let_go has no CloseNotification to send.
            if (id == self->id)
                self->id = 0;
            return;
        }
        guint32 id = 0;
        char const* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        // The key is borrowed from parameters and is copied into the std::string that on_action
        // receives.
        if (id == self->id && key)
            self->on_action(key);
    }

    void subscribe(std::shared_ptr<State> const& self) {
        for (char const* signal : {"ActionInvoked", "NotificationClosed"}) {
            // Each subscription holds its own copy of self, given to GIO with held.destroy as the
            // function that releases it when the subscription ends.
            auto const held = glib::owned<std::shared_ptr<State>>(self);
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                connection.get(), bus_name, bus_name, signal, object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                on_signal, held.data, held.destroy));
        }
    }

    void show(std::shared_ptr<State> const& self, bool markup, bool with_actions) {
        g_autofree char* body =
            markup ? g_markup_escape_text(notice.body.c_str(), -1) : g_strdup(notice.body.c_str());
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        // The specification wants a flat list alternating key and label, e.g. ["open", "Open",
        // "retry", "Retry"]; it stays empty for a server without actions.
        if (with_actions)
            for (auto const& a : actions) {
                g_variant_builder_add(&list, "s", a.key.c_str());
                g_variant_builder_add(&list, "s", a.label.c_str());
            }
        // The last argument, 0, asks the server never to expire the notification, so it stays
        // until the Offer withdraws it or the user closes it.
        g_dbus_connection_call(
            connection.get(), bus_name, object_path, bus_name, "Notify",
            g_variant_new("(susss@as@a{sv}i)", notice.app_name.c_str(), 0u, "", notice.summary.c_str(), body,
                          g_variant_builder_end(&list), hints_for(notice.desktop_entry), 0),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto const self = State::take(data);
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply || self->withdrawn)
                    return;
                // The id is stored only while the Offer is still held.
                g_variant_get(reply, "(u)", &self->id);
            },
            hold(self));
    }
};

Offer::Offer(Notice const& notice, std::vector<Action> actions,
             std::function<void(std::string const&)> on_action)
    : m_state(std::make_shared<State>()) {
    m_state->notice = notice;
    m_state->actions = std::move(actions);
    m_state->on_action = std::move(on_action);
    // Without a reachable bus the Offer exists but shows nothing and never calls on_action.
    if (!session_bus_known())
        return;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr)
        return;
    // A private connection, as for send(): the shared one ends the process if the bus closes it.
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, m_state->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto const self = State::take(data);
            auto connection = glib::adopt(g_dbus_connection_new_for_address_finish(result, nullptr));
            if (!connection)
                return;
            // The Offer went away while connecting, so the new connection is closed rather than
            // kept.
            if (self->withdrawn) {
                g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
                return;
            }
            self->connection = std::move(connection);
            // Subscribed before Notify is sent, so no ActionInvoked or NotificationClosed for it
            // can arrive before the handler.
            self->subscribe(self);
            // Which the server shows: markup in bodies (then the body is escaped), actions.
            g_dbus_connection_call(
                self->connection.get(), bus_name, object_path, bus_name, "GetCapabilities", nullptr,
                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, self->cancellable.get(),
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto const self = State::take(data);
                    g_autoptr(GVariant) reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    // Unlike send(), any GetCapabilities failure still shows the notification, as
                    // plain text without actions.
                    if (self->withdrawn)
                        return;
                    bool markup = false, with_actions = false;
                    if (reply != nullptr) {
                        g_autofree char const** caps = nullptr;
                        g_variant_get(reply, "(^a&s)", &caps);
                        for (auto** c = caps; c != nullptr && *c != nullptr; ++c) {
                            markup = markup || std::string_view(*c) == "body-markup";
                            with_actions = with_actions || std::string_view(*c) == "actions";
                        }
                    }
                    self->show(self, markup, with_actions);
                },
                State::hold(self));
        },
        State::hold(m_state));
}

// Marked withdrawn before cancelling, so the callbacks that cancellation delivers later see it and
// stop; let_go then releases the subscriptions and the server's notification.
Offer::~Offer() {
    m_state->withdrawn = true;
    g_cancellable_cancel(m_state->cancellable.get());
    m_state->let_go();
}

} // namespace desktop
