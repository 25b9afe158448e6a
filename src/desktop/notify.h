#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One desktop notification (org.freedesktop.Notifications on the session bus), for failures the
// user must hear of though no window of ours shows them. GIO only: the opener uses it too.
namespace desktop {

struct Notice {
    std::string app_name;      // "Lark Gate"
    std::string desktop_entry; // the desktop id without ".desktop"
    std::string summary;
    std::string body; // plain text; escaped where the server reads markup
};

// Waits at most budget_ms for the server, on a main context of its own, so it works with or without
// a running main loop and from any thread. Without a session bus, or without a server that answers
// in time, nothing is shown.
void send(Notice const&, int budget_ms = 1000);

} // namespace desktop

namespace desktop {

struct Action {
    std::string key;   // what on_action hears
    std::string label; // what the button reads
};

// A notification that offers actions while it is held, sent and answered on the calling thread's
// main context (that thread must run its loop); it is withdrawn when let go. A server without
// actions shows the text alone; without a server nothing is shown.
class Offer {
  public:
    Offer(Notice const&, std::vector<Action>, std::function<void(std::string const& key)> on_action);
    ~Offer();
    Offer(Offer const&) = delete;
    Offer& operator=(Offer const&) = delete;

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

} // namespace desktop
