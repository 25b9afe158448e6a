/*
 * Makes one process per session the primary for an application identifier by registering a
 * GApplication that handles command lines. Later starts become remote, and their arguments reach
 * the primary through its "command-line" signal. The primary also exports an Open method on the
 * session bus, at a path derived from the identifier. Both ways in parse the arguments again and
 * answer status 2 unless they ask for a plain run. Links go to the handler set by on_links, or
 * wait in m_early until it is set. If the identifier is invalid or registration fails, claim still
 * returns an object, whose role stays Alone.
 */
#include "handler/instance.h"

#include "handler/cli.h"

#include <gio/gio.h>

#include <utility>

namespace handler {
namespace {

// The launcher's one-call way in: the links, answered with an exit status and a message.
constexpr char const* links_xml = "<node><interface name='dev.larkgate.Links1'>"
                                  "<method name='Open'><arg type='as' direction='in'/>"
                                  "<arg type='i' direction='out'/><arg type='s' direction='out'/></method>"
                                  "</interface></node>";

} // namespace

// Dots become path separators and dashes become underscores, which D-Bus object paths do not
// allow; for example, "org.example.my-app" gives "/org/example/my_app/Links".
std::string links_object_path(std::string const& identifier) {
    std::string path = "/";
    for (char c : identifier)
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path + "/Links";
}

std::unique_ptr<SingleInstance> SingleInstance::claim(std::string const& identifier, std::string* problem) {
    // The object is built before any check, so every failure still returns one, with the default
    // role Alone and no application.
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    if (!g_application_id_is_valid(identifier.c_str())) {
        if (problem)
            *problem = "not a valid application identifier: " + identifier;
        return self;
    }
    // With HANDLES_COMMAND_LINE, a remote start's argv is delivered to this process, and the
    // callback's return value becomes the remote's exit status.
    self->m_app = g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(self->m_app, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                         auto* me = static_cast<SingleInstance*>(data);
                         int argc = 0;
                         char** argv = g_application_command_line_get_arguments(line, &argc);
                         std::vector<std::string> args;
                         // Starts at 1 to skip the program name.
                         for (int i = 1; i < argc; ++i)
                             args.emplace_back(argv[i]);
                         g_strfreev(argv);
                         // Checked again here: the sender may be another build.
                         auto invocation = parse_command_line(args);
                         if (invocation.mode != Mode::Run) {
                             g_application_command_line_printerr(line, "lark-gate: %s\n",
                                                                 invocation.mode == Mode::Invalid
                                                                     ? invocation.problem.c_str()
                                                                     : "only links can be sent to a running Lark Gate");
                             return 2;
                         }
                         // Links that arrive before on_links is called are queued and replayed in
                         // order once it is.
                         if (me->m_on_links)
                             me->m_on_links(std::move(invocation.urls));
                         else
                             me->m_early.push_back(std::move(invocation.urls));
                         return 0;
                     }),
                     self.get());
    GError* e = nullptr;
    // Registration decides the role: if another process already holds the identifier, this one
    // becomes remote.
    if (!g_application_register(self->m_app, nullptr, &e)) {
        if (problem)
            *problem = e ? e->message : "cannot register on the session bus";
        g_clear_error(&e);
        // With m_app cleared, forward returns 1 and the destructor has nothing to release.
        g_clear_object(&self->m_app);
        return self;
    }
    self->m_role = g_application_get_is_remote(self->m_app) ? Role::Remote : Role::Primary;
    if (self->m_role == Role::Primary)
        self->export_links(identifier);
    return self;
}

void SingleInstance::export_links(std::string const& identifier) {
    GDBusConnection* bus = g_application_get_dbus_connection(m_app);
    if (!bus)
        return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(links_xml, nullptr);
    // Static, so the vtable outlives the registration, which keeps a pointer to it.
    static GDBusInterfaceVTable const vtable{
        +[](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
            auto* me = static_cast<SingleInstance*>(data);
            char const** links = nullptr;
            // "^a&s" gives a newly allocated array of pointers into the variant's own strings, so
            // only the array is freed below.
            g_variant_get(parameters, "(^a&s)", &links);
            std::vector<std::string> args;
            for (auto** l = links; l && *l; ++l)
                args.emplace_back(*l);
            g_free(links);
            // Checked here too: anybody on the session bus may call.
            auto invocation_args = parse_command_line(args);
            if (invocation_args.mode != Mode::Run) {
                auto message = invocation_args.mode == Mode::Invalid ? invocation_args.problem
                                                                     : std::string("only links can be sent");
                // The reply matches the method's out arguments: an exit status and a message.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(is)", 2, message.c_str()));
                return;
            }
            if (me->m_on_links)
                me->m_on_links(std::move(invocation_args.urls));
            else
                me->m_early.push_back(std::move(invocation_args.urls));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(is)", 0, ""));
        },
        nullptr, nullptr, {}};
    // A nonzero id marks a successful registration; the destructor needs it to unregister.
    m_links_id = g_dbus_connection_register_object(bus, links_object_path(identifier).c_str(), node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

// Unregisters while the application, and with it the connection, still exists, so no call can
// reach this object after it is gone.
SingleInstance::~SingleInstance() {
    if (m_app && m_links_id)
        if (GDBusConnection* bus = g_application_get_dbus_connection(m_app))
            g_dbus_connection_unregister_object(bus, m_links_id);
    if (m_app)
        g_object_unref(m_app);
}

// Returns 1 when there is no application, that is, in the Alone role.
int SingleInstance::forward(int argc, char** argv) { return m_app ? g_application_run(m_app, argc, argv) : 1; }

void SingleInstance::on_links(std::function<void(std::vector<std::string>)> fn) {
    m_on_links = std::move(fn);
    // std::exchange empties m_early before the replay, so each queued list is delivered exactly
    // once.
    for (auto& links : std::exchange(m_early, {}))
        m_on_links(std::move(links));
}

} // namespace handler
