/*
 * Serves a Unix stream socket. Each sender writes its arguments, each ended by a NUL byte, and
 * then ends its input. It gets back one "open" line per launch it should perform, followed by a
 * status line and a message. LinkSocket accepts connections and keeps a list of live Connection
 * objects. Each connection reads under a deadline, calls the handler, writes the reply and deletes
 * itself. Limits cap the request size, the connection count and the time allowed. Destroying the
 * LinkSocket abandons its connections, and each then ends at its pending callback.
 */
#include "instance/link_socket.h"

#include "glib/ptr.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace instance {

// For example, {"a", "b"} gives "a\0b\0".
std::string format_request(std::vector<std::string> const& args) {
    std::string request;
    for (auto const& arg : args) {
        request += arg;
        request += '\0';
    }
    return request;
}

// "a\0b\0" gives {"a", "b"}, and "\0" gives one empty argument. "a\0b" is refused, because its
// last argument has no terminator.
std::optional<std::vector<std::string>> parse_request(std::string_view request) {
    // Empty: a sender that went away before its first argument was whole.
    if (request.empty() || request.back() != '\0')
        return std::nullopt;
    std::vector<std::string> args;
    while (!request.empty()) {
        auto const end = request.find('\0');
        args.emplace_back(request.substr(0, end));
        request.remove_prefix(end + 1);
    }
    return args;
}

// One launch with status 0 and no message gives "open\t<desktop id>\t<link>\n0\n"; the message
// follows the status line with no newline after it.
std::string format_reply(int status, std::string const& message, std::vector<SenderLaunch> const& launches) {
    std::string reply;
    for (auto const& launch : launches)
        reply += "open\t" + launch.desktop_id + "\t" + launch.link + "\n";
    reply += std::to_string(status) + "\n" + message;
    return reply;
}

// One sender, from its connection to the last byte of its answer. It owns itself: exactly one
// asynchronous operation (a read or the write) is pending on it at any time, outside the handler,
// and the callback of the last one deletes it, so nothing is freed under a pending operation.
struct LinkSocket::Connection {
    // While a connection is Handling, eviction passes over it, because the handler is running on
    // its stack.
    enum class Phase { Reading, Handling, Writing };

    LinkSocket* owner;
    glib::Object<GSocketConnection> stream;
    glib::Object<GCancellable> cancellable{g_cancellable_new()};
    glib::Source deadline;
    Phase phase{Phase::Reading};
    bool timed_out{false};
    std::string input;
    std::string reply;
    // Each read asks for up to 64 KiB.
    static constexpr std::size_t chunk = 64 * 1024;
    std::unique_ptr<char[]> buffer{new char[chunk]};

    // ref: the service keeps the stream it passes to "incoming" only for the length of the signal,
    // so this object takes a reference of its own.
    Connection(LinkSocket* o, GSocketConnection* s) : owner(o), stream(glib::ref(s)) {}

    void arm_deadline() {
        // Drops any earlier deadline, so at most one timer is attached at a time.
        drop_deadline();
        deadline.reset(g_timeout_source_new(guint(owner->m_limits.deadline.count())));
        g_source_set_callback(deadline.get(), on_deadline, this, nullptr);
        // The timer is attached to the thread-default context, the same context on which the
        // stream's callbacks run.
        g_source_attach(deadline.get(), g_main_context_get_thread_default());
    }

    void drop_deadline() {
        if (!deadline)
            return;
        g_source_destroy(deadline.get());
        deadline.reset();
    }

    static gboolean on_deadline(gpointer data) {
        auto* me = static_cast<Connection*>(data);
        // Returning G_SOURCE_REMOVE detaches the source, so the handle only lets go of it and
        // drop_deadline will not destroy it again.
        me->deadline.reset();
        me->timed_out = true;
        // Cancelling makes the pending read fail; on_read then sees timed_out.
        g_cancellable_cancel(me->cancellable.get());
        return G_SOURCE_REMOVE;
    }

    // The owner lets go of it (eviction, or the socket closes): it ends at its pending callback.
    void abandon() {
        // A null owner tells finish not to call forget on a LinkSocket that has already let go of
        // it.
        owner = nullptr;
        g_cancellable_cancel(cancellable.get());
    }

    void read_more() {
        phase = Phase::Reading;
        g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(stream.get())), buffer.get(),
                                  chunk, G_PRIORITY_DEFAULT, cancellable.get(), on_read, this);
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* me = static_cast<Connection*>(data);
        glib::Error error;
        gssize const n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, glib::out(error));
        // Checked before anything else, since an abandoned connection may have an owner that no
        // longer exists.
        if (!me->owner)
            return me->finish();
        // A failed read is a timeout only if timed_out is set; any other failure means a cancel, a
        // broken stream, or a sender that went away.
        if (n < 0) {
            // Out of time: told so, in case it still listens; gone or broken: nobody to tell.
            if (me->timed_out)
                return me->send(format_reply(2, "the request did not end in time", {}));
            return me->finish();
        }
        if (n > 0) {
            // Checked before appending: with a limit of L bytes, a read that would take the input
            // past L is refused with status 2.
            if (me->input.size() + std::size_t(n) > me->owner->m_limits.max_request)
                return me->send(format_reply(2, "too much input", {}));
            me->input.append(me->buffer.get(), std::size_t(n));
            return me->read_more();
        }
        // A read of 0 bytes means the sender has ended its input, so the request is complete.
        auto args = parse_request(me->input);
        if (!args)
            return me->send(format_reply(2, "the request ended before its last link was whole", {}));
        me->phase = Phase::Handling;
        // A copy: the handler may end the program and with it the socket.
        auto handler = me->owner->m_handler;
        std::vector<SenderLaunch> launches;
        auto const [status, message] = handler(std::move(*args), launches);
        // The handler may have destroyed the LinkSocket, which abandons this connection; the
        // connection itself is still allocated, so it can finish here.
        if (!me->owner)
            return me->finish();
        me->send(format_reply(status, message, launches));
    }

    void send(std::string text) {
        phase = Phase::Writing;
        // The request is no longer needed once the reply is built, so its memory is released.
        input.clear();
        input.shrink_to_fit();
        reply = std::move(text);
        // After a timeout the old cancellable is already cancelled and the timer is gone, so the
        // reply gets a fresh cancellable and a new deadline.
        if (timed_out) {
            // The refusal gets a deadline of its own.
            cancellable = glib::adopt(g_cancellable_new());
            timed_out = false;
            arm_deadline();
        }
        // The reply lives in a member, so the buffer stays valid for as long as the asynchronous
        // write runs.
        g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(stream.get())),
                                        reply.data(), reply.size(), G_PRIORITY_DEFAULT, cancellable.get(),
                                        on_written, this);
    }

    static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
        auto* me = static_cast<Connection*>(data);
        // Write errors are ignored; the connection ends either way.
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
        me->finish();
    }

    // Leaves the owner's list first, then stops the timer and closes the stream, and only then
    // deletes itself, as the last step of its last callback.
    void finish() {
        if (owner)
            owner->forget(this);
        drop_deadline();
        g_io_stream_close(G_IO_STREAM(stream.get()), nullptr, nullptr);
        delete this;
    }
};

LinkSocket::LinkSocket(std::string path, Handler handler, Limits limits)
    : m_path(std::move(path)), m_handler(std::move(handler)), m_limits(limits) {}

std::unique_ptr<LinkSocket> LinkSocket::listen(std::string path, Handler handler, Limits limits,
                                               std::string* problem) {
    std::unique_ptr<LinkSocket> self(new LinkSocket(std::move(path), std::move(handler), limits));
    // Removes a stale socket file left at the path, because binding fails on a path that already
    // exists.
    unlink(self->m_path.c_str());
    auto service = glib::adopt(g_socket_service_new());
    // Accepted at once now, but a burst of senders must not find the queue full meanwhile.
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(service.get()), 128);
    auto const address = glib::adopt(g_unix_socket_address_new(self->m_path.c_str()));
    glib::Error error;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, glib::out(error))) {
        if (problem)
            *problem = error ? error->message : "cannot listen on " + self->m_path;
        // self is destroyed with m_service still null, so its destructor neither stops anything
        // nor unlinks the path.
        return nullptr;
    }
    // Limits access to the owning user once the file exists.
    chmod(self->m_path.c_str(), 0600);
    // self.get() is the signal data; the destructor disconnects by that same pointer.
    g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), self.get());
    g_socket_service_start(service.get());
    // From here on, the raw m_service holds the service's reference, and the destructor releases
    // it.
    self->m_service = service.release();
    return self;
}

LinkSocket::~LinkSocket() {
    // Stops new connections before the socket file is removed.
    if (m_service) {
        g_signal_handlers_disconnect_by_data(m_service, this);
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        g_object_unref(m_service);
        unlink(m_path.c_str());
    }
    // Each connection is abandoned, not deleted; it deletes itself in its pending callback.
    for (auto* connection : std::exchange(m_connections, {}))
        connection->abandon();
}

int LinkSocket::on_incoming(GSocketService*, GSocketConnection* stream, GObject*, void* data) {
    auto* me = static_cast<LinkSocket*>(data);
    // A max_connections of 0 counts as 1.
    if (me->m_connections.size() >= std::max<std::size_t>(me->m_limits.max_connections, 1)) {
        // Connections are kept in arrival order, so this finds the oldest one that is not being
        // handled. If every connection is being handled, none is evicted and the new one is still
        // accepted.
        auto oldest = std::find_if(me->m_connections.begin(), me->m_connections.end(),
                                   [](Connection* c) { return c->phase != Connection::Phase::Handling; });
        if (oldest != me->m_connections.end()) {
            auto* evicted = *oldest;
            me->m_connections.erase(oldest);
            evicted->abandon();
        }
    }
    auto* connection = new Connection(me, stream);
    me->m_connections.push_back(connection);
    connection->arm_deadline();
    connection->read_more();
    // TRUE tells the service that this connection has been handled.
    return TRUE;
}

// Called from Connection::finish while the owner is still set.
void LinkSocket::forget(Connection* connection) {
    m_connections.remove(connection);
}

} // namespace instance
