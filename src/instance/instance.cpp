/*
 * Keeps one Lark Gate per session. It registers a GApplication that handles command lines; remote
 * starts forward their arguments through it. The primary can also take links over a private Unix
 * socket through LinkSocket. There, take strips a leading --no-direct and reads the sender's
 * details before parsing. Links go to the LinksHandler set by on_links, together with a
 * DirectLaunch value saying who starts the application. Until the handler is set, links wait in
 * m_early with their Sender.
 */
#include "instance/instance.h"

#include "instance/cli.h"

#include <gio/gio.h>
#include <utility>

namespace instance {

// For the identifier "org.example.App", this gives "<runtime dir>/org.example.App.links".
std::string links_socket_path(std::string const& identifier) {
    return std::string(g_get_user_runtime_dir()) + "/" + identifier + ".links";
}

std::unique_ptr<SingleInstance> SingleInstance::claim(std::string const& identifier, std::string* problem) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    if (!g_application_id_is_valid(identifier.c_str())) {
        if (problem)
            *problem = "not a valid application identifier: " + identifier;
        return self;
    }
    // adopt takes over the reference that g_application_new returns, so the handle releases it.
    self->m_app = glib::adopt(g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(
        self->m_app.get(), "command-line",
        G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
            auto* me = static_cast<SingleInstance*>(data);
            int argc = 0;
            // The Strv handle frees the argument vector when the callback returns.
            glib::Strv const argv(g_application_command_line_get_arguments(line, &argc));
            std::vector<std::string> args;
            for (int i = 1; i < argc; ++i)
                args.emplace_back(argv.get()[i]);
            // Checked again here: the sender may be another build.
            auto invocation = parse_command_line(args);
            if (invocation.mode != Mode::Run) {
                g_application_command_line_printerr(line, "lark-gate: %s\n",
                                                    invocation.mode == Mode::Invalid
                                                        ? invocation.problem.c_str()
                                                        : "only links can be sent to a running Lark Gate");
                return 2;
            }
            if (!me->m_on_links) {
                // Command-line senders carry no chain or parent window, so they get an empty
                // Sender.
                me->m_early.emplace_back(std::move(invocation.urls), Sender{});
                return 0;
            }
            // InProcess, because a sender that came through GApplication has no way to receive
            // launches to perform itself.
            auto handled = me->m_on_links(std::move(invocation.urls), DirectLaunch::InProcess, Sender{});
            if (!handled.message.empty())
                g_application_command_line_printerr(line, "lark-gate: %s\n", handled.message.c_str());
            // The handler's status becomes the remote start's exit status.
            return handled.status;
        }),
        self.get());
    glib::Error e;
    if (!g_application_register(self->m_app.get(), nullptr, glib::out(e))) {
        if (problem)
            *problem = e ? e->message : "cannot register on the session bus";
        // Dropping the application leaves the role Alone and makes forward return 1.
        self->m_app.reset();
        return self;
    }
    self->m_role = g_application_get_is_remote(self->m_app.get()) ? Role::Remote : Role::Primary;
    // Kept so that listen_for_links can derive the socket path later.
    self->m_identifier = identifier;
    return self;
}

std::pair<int, std::string> SingleInstance::take(std::vector<std::string> args,
                                                 std::vector<SenderLaunch>& launches) {
    // A socket sender starts the applications itself unless its first argument is
    // no_direct_option.
    auto direct = DirectLaunch::BySender;
    // no_direct_option is recognised only in first position.
    if (!args.empty() && args.front() == no_direct_option) {
        direct = DirectLaunch::None;
        args.erase(args.begin());
    }
    auto window = take_parent_window(args);
    Sender sender{take_chain(args), std::move(window)};
    auto invocation = parse_command_line(args);
    if (invocation.mode != Mode::Run)
        return {2, invocation.mode == Mode::Invalid ? invocation.problem
                                                    : std::string("only links can be sent")};
    if (!m_on_links) {
        // An early sender is answered at once with status 0 and no launches; its links are
        // replayed later, in process.
        m_early.emplace_back(std::move(invocation.urls), std::move(sender));
        return {0, {}};
    }
    auto handled = m_on_links(std::move(invocation.urls), direct, sender);
    // These launches go back to the sender in the reply, and the sender performs them.
    launches = std::move(handled.launches);
    return {handled.status, std::move(handled.message)};
}

// Only this user can reach the socket (the runtime folder is private, the socket 0600).
void SingleInstance::listen_for_links() {
    // Does nothing unless this process is the primary and no socket is open yet.
    if (m_role != Role::Primary || m_link_socket)
        return;
    // This process owns the bus name and the configuration folder, so a socket file left there
    // belongs to a dead instance. Without the socket, the D-Bus way in still works.
    m_link_socket =
        LinkSocket::listen(links_socket_path(m_identifier),
                           [this](std::vector<std::string> args, std::vector<SenderLaunch>& launches) {
                               // Capturing this is sound because the socket is owned by this
                               // object and is destroyed with it.
                               return take(std::move(args), launches);
                           },
                           {});
}

// Members are destroyed in reverse order of declaration, so m_link_socket goes before m_app.
SingleInstance::~SingleInstance() = default;

int SingleInstance::forward(int argc, char** argv) {
    return m_app ? g_application_run(m_app.get(), argc, argv) : 1;
}

void SingleInstance::on_links(LinksHandler fn) {
    m_on_links = std::move(fn);
    // The replay uses InProcess because those senders were already answered and cannot launch
    // anything.
    for (auto& [links, sender] : std::exchange(m_early, {}))
        m_on_links(std::move(links), DirectLaunch::InProcess, sender);
}

} // namespace instance
