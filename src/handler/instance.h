#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GApplication GApplication;
struct _GSocketService;
struct _GSocketConnection;
struct _GObject;

namespace handler {

// One Lark Gate per session: the first process owns the application identifier on the session
// bus (GApplication); later ones hand their command line to it and end.
// Where it takes them over a private Unix socket: cheaper than a session-bus connection, which
// costs a small process most of its start. "$XDG_RUNTIME_DIR/<identifier>.links".
std::string links_socket_path(std::string const& identifier);

class SingleInstance {
public:
    enum class Role { Primary, Remote, Alone };

    // Alone: no session bus (or the name could not be had); this process then runs by itself.
    static std::unique_ptr<SingleInstance> claim(std::string const& identifier, std::string* problem = nullptr);
    ~SingleInstance();

    Role role() const { return m_role; }
    // Remote: sends the command line to the primary, waits for its answer, returns its status.
    int forward(int argc, char** argv);
    // Primary: the links of each later start, on the main thread (empty: started without any).
    void on_links(std::function<void(std::vector<std::string>)>);

private:
    SingleInstance() = default;
    void listen_for_links(std::string const& identifier);
    // Checks and hands over one sender's links; the answer: exit status and a message.
    std::pair<int, std::string> take(std::vector<std::string> args);
    static int on_incoming(struct _GSocketService*, struct _GSocketConnection*, struct _GObject*, void* data);
    GApplication* m_app{nullptr};
    struct _GSocketService* m_socket_service{nullptr};
    std::string m_socket_path;
    Role m_role{Role::Alone};
    std::function<void(std::vector<std::string>)> m_on_links;
    std::vector<std::vector<std::string>> m_early; // before on_links is set
};

} // namespace handler
