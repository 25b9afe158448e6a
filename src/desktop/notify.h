#pragma once

#include <string>

// One desktop notification (org.freedesktop.Notifications on the session bus), for failures the
// user must hear of though no window of ours shows them. GIO only: the opener uses it too.
namespace notify {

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

} // namespace notify
