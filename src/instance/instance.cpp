#include "instance/instance.h"

#include "instance/cli.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace instance {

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
    self->m_app = glib::adopt(g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(self->m_app.get(), "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                         auto* me = static_cast<SingleInstance*>(data);
                         int argc = 0;
                         glib::Strv const argv(g_application_command_line_get_arguments(line, &argc));
                         std::vector<std::string> args;
                         for (int i = 1; i < argc; ++i)
                             args.emplace_back(argv.get()[i]);
                         // Checked again here: the sender may be another build.
                         auto invocation = parse_command_line(args);
                         if (invocation.mode != Mode::Run) {
                             g_application_command_line_printerr(
                                 line, "lark-gate: %s\n",
                                 invocation.mode == Mode::Invalid
                                     ? invocation.problem.c_str()
                                     : "only links can be sent to a running Lark Gate");
                             return 2;
                         }
                         if (me->m_on_links)
                             me->m_on_links(std::move(invocation.urls), DirectLaunch::InProcess);
                         else
                             me->m_early.push_back(std::move(invocation.urls));
                         return 0;
                     }),
                     self.get());
    glib::Error e;
    if (!g_application_register(self->m_app.get(), nullptr, glib::out(e))) {
        if (problem)
            *problem = e ? e->message : "cannot register on the session bus";
        self->m_app.reset();
        return self;
    }
    self->m_role = g_application_get_is_remote(self->m_app.get()) ? Role::Remote : Role::Primary;
    self->m_identifier = identifier;
    return self;
}

std::pair<int, std::string> SingleInstance::take(std::vector<std::string> args,
                                                 std::vector<SenderLaunch>& launches) {
    auto direct = DirectLaunch::BySender;
    if (!args.empty() && args.front() == no_direct_option) {
        direct = DirectLaunch::None;
        args.erase(args.begin());
    }
    auto invocation = parse_command_line(args);
    if (invocation.mode != Mode::Run)
        return {2, invocation.mode == Mode::Invalid ? invocation.problem
                                                    : std::string("only links can be sent")};
    if (m_on_links)
        launches = m_on_links(std::move(invocation.urls), direct);
    else
        m_early.push_back(std::move(invocation.urls));
    return {0, {}};
}

int SingleInstance::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, void* data) {
    auto* me = static_cast<SingleInstance*>(data);
    GSocket* socket = g_socket_connection_get_socket(connection);
    // A sender that never finishes costs the loop a second at most.
    g_socket_set_timeout(socket, 1);
    std::string input;
    char buffer[4096];
    constexpr std::size_t limit = 1024 * 1024;
    while (input.size() <= limit) {
        gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        input.append(buffer, std::size_t(n));
    }
    std::pair<int, std::string> answer{2, "too much input"};
    std::vector<SenderLaunch> launches;
    if (input.size() <= limit) {
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < input.size()) {
            auto end = input.find('\0', start);
            if (end == std::string::npos)
                end = input.size();
            args.push_back(input.substr(start, end - start));
            start = end + 1;
        }
        answer = me->take(std::move(args), launches);
    }
    // Links could hold no tab or line break (parse_link refuses control characters).
    std::string reply;
    for (auto const& launch : launches)
        reply += "open\t" + launch.desktop_id + "\t" + launch.link + "\n";
    reply += std::to_string(answer.first) + "\n" + answer.second;
    g_socket_send(socket, reply.data(), reply.size(), nullptr, nullptr);
    g_socket_close(socket, nullptr);
    return TRUE;
}

// Only this user can reach the socket (the runtime folder is private, the socket 0600). A sender
// writes its links separated by NUL bytes and closes its side; the answer is one line
// "open\t<desktop id>\t<link>" for each link the sender starts itself, then "<status>\n<message>".
void SingleInstance::listen_for_links() {
    if (m_role != Role::Primary || m_socket_service)
        return;
    m_socket_path = links_socket_path(m_identifier);
    // This process owns the bus name and the configuration folder, so a socket file left there
    // belongs to a dead instance.
    unlink(m_socket_path.c_str());
    auto service = glib::adopt(g_socket_service_new());
    auto const address = glib::adopt(g_unix_socket_address_new(m_socket_path.c_str()));
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
        m_socket_path.clear();
        return; // the D-Bus way in still works
    }
    chmod(m_socket_path.c_str(), 0600);
    g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service.get());
    m_socket_service = std::move(service);
}

SingleInstance::~SingleInstance() {
    if (m_socket_service) {
        g_socket_service_stop(m_socket_service.get());
        g_socket_listener_close(G_SOCKET_LISTENER(m_socket_service.get()));
        unlink(m_socket_path.c_str());
    }
}

int SingleInstance::forward(int argc, char** argv) {
    return m_app ? g_application_run(m_app.get(), argc, argv) : 1;
}

void SingleInstance::on_links(LinksHandler fn) {
    m_on_links = std::move(fn);
    for (auto& links : std::exchange(m_early, {}))
        m_on_links(std::move(links), DirectLaunch::InProcess);
}

} // namespace instance
