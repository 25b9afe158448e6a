#pragma once

#include "glib/ptr.h"
#include "instance/link_socket.h"
#include "instance/process_chain.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GApplication GApplication;

namespace instance {

// One Lark Gate per session: the first process owns the application identifier on the session
// bus (GApplication); later ones hand their command line to it and end.
// Where it takes them over a private Unix socket: cheaper than a session-bus connection, which
// costs a small process most of its start. "$XDG_RUNTIME_DIR/<identifier>.links".
std::string links_socket_path(std::string const& identifier);

// Sent first by a launcher whose own start of the chosen application failed: the links then take
// the page's way, which knows the fallback and tells the user.
inline constexpr char const* no_direct_option = "--no-direct";

// Who starts the application a rule gives a link to. The launcher that sent a link over the socket
// starts it itself when asked: it is a small process, while a fork of this one costs more than
// the whole of a plain `gio open`.
enum class DirectLaunch { InProcess, BySender, None };

// What became of one start's links: those the sender starts itself, and the exit status, with its
// message, for links that could not be opened.
struct Handled {
    std::vector<SenderLaunch> launches;
    int status{0};
    std::string message;
};

// What the sender told about itself: the processes above it (none from older senders or D-Bus).
struct Sender {
    std::vector<ProcessInfo> chain;
    std::string parent_window; // what the desktop portal named ($PARENT_WINDOW_ID), if it started the sender
};

using LinksHandler = std::function<Handled(std::vector<std::string>, DirectLaunch, Sender const&)>;

class SingleInstance {
  public:
    enum class Role { Primary, Remote, Alone };

    // Alone: no session bus (or the name could not be had); this process then runs by itself.
    static std::unique_ptr<SingleInstance> claim(std::string const& identifier,
                                                 std::string* problem = nullptr);
    ~SingleInstance();

    Role role() const { return m_role; }
    // Remote: sends the command line to the primary, waits for its answer, returns its status.
    int forward(int argc, char** argv);
    // Primary: the links of each later start, on the main thread (empty: started without any).
    void on_links(LinksHandler);
    // Primary: takes links over the private socket from now on. Called once this start is sure to
    // run: one that is refused later (another bus, the same runtime folder) must leave the
    // running program's socket alone.
    void listen_for_links();

  private:
    SingleInstance() = default;
    // Checks and hands over one sender's links; the answer: exit status and a message.
    // A sender whose own launch failed asks again with "--no-direct" first.
    std::pair<int, std::string> take(std::vector<std::string> args, std::vector<SenderLaunch>& launches);
    glib::Object<GApplication> m_app;
    std::unique_ptr<LinkSocket> m_link_socket; // given back before the application
    std::string m_identifier;
    Role m_role{Role::Alone};
    LinksHandler m_on_links;
    std::vector<std::pair<std::vector<std::string>, Sender>> m_early; // before on_links is set
};

} // namespace instance
