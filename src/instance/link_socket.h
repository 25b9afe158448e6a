#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _GSocketService;
struct _GSocketConnection;
struct _GObject;

namespace instance {

// A link the sender opens with the desktop entry the running program chose for it.
struct SenderLaunch {
    std::string desktop_id;
    std::string link;
};

// The request: each argument followed by a NUL byte, then the sender closes its side. A request
// that does not end in NUL lost its end on the way and is refused whole, so no link is ever taken
// cut short.
std::string format_request(std::vector<std::string> const& args);
std::optional<std::vector<std::string>> parse_request(std::string_view request);

// The answer: one line "open\t<desktop id>\t<link>" for each link the sender starts itself, then
// "<status>\n<message>". Links hold no tab or line break: they are sent as a browser serialises them.
std::string format_reply(int status, std::string const& message, std::vector<SenderLaunch> const& launches);

// Takes requests on a private Unix socket without ever waiting on a sender: every connection is
// read and answered asynchronously on the thread's main context, so a slow or idle client costs
// the loop nothing, and none delays another.
class LinkSocket {
  public:
    // The arguments of one whole request; the answer: exit status and message, and the links the
    // sender starts itself.
    using Handler =
        std::function<std::pair<int, std::string>(std::vector<std::string>, std::vector<SenderLaunch>&)>;

    struct Limits {
        // From the connection to the answer's last byte; a request not whole by then is refused.
        std::chrono::milliseconds deadline{5000};
        std::size_t max_request{1024 * 1024};
        // Beyond it, the oldest connection still being read makes way for the new one: a flood
        // of idle clients cannot lock a well-behaved one out, nor use up the descriptors.
        std::size_t max_connections{64};
    };

    // Replaces a socket file left at `path` (the caller owns the name), makes it 0600 and listens.
    // nullptr with `problem` set when it cannot.
    static std::unique_ptr<LinkSocket> listen(std::string path, Handler handler, Limits limits,
                                              std::string* problem = nullptr);
    // Stops listening, removes the socket file and drops the connections still open.
    ~LinkSocket();
    LinkSocket(LinkSocket const&) = delete;
    LinkSocket& operator=(LinkSocket const&) = delete;

    std::string const& path() const { return m_path; }
    // Connections not yet answered and closed.
    std::size_t connections() const { return m_connections.size(); }

  private:
    struct Connection;
    LinkSocket(std::string path, Handler handler, Limits limits);
    static int on_incoming(struct _GSocketService*, struct _GSocketConnection*, struct _GObject*, void* data);
    void forget(Connection*);

    std::string m_path;
    Handler m_handler;
    Limits m_limits;
    struct _GSocketService* m_service{nullptr};
    std::list<Connection*> m_connections; // oldest first; each owns itself until its last callback
};

} // namespace instance
