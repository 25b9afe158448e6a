#pragma once

#include "bridge/bridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Named events from pages or native code to the channels that listen for them.
class EventHub {
  public:
    std::uint32_t listen(std::string event, std::optional<std::string> target,
                         std::shared_ptr<bridge::Channel>);
    void unlisten(std::string const& event, std::uint32_t id);
    // target: only listeners registered for that window label (or for every window).
    void emit(std::string const& event, bridge::json const& payload,
              std::optional<std::string> const& target = {});
    void forget_page(std::string const& label);
    // Tells `heard` (on the thread that listens or forgets, the main one) when `event` gains its
    // first listener (true) and loses its last (false), so a source runs only while it is heard.
    void watch(std::string event, std::function<void(bool)> heard);

  private:
    struct Watch {
        std::string event;
        std::function<void(bool)> heard;
    };
    std::size_t count(std::string_view event) const;
    // Says so to the watches of the events that had listeners (before) and have none now.
    void tell_unheard(std::vector<std::string> const& before);

    struct Listener {
        std::uint32_t id;
        std::string event;
        std::optional<std::string> target;
        std::shared_ptr<bridge::Channel> channel;
    };
    std::mutex m_lock;
    std::uint32_t m_next{1};
    std::vector<Listener> m_listeners;
    std::vector<Watch> m_watches;
};

bool is_valid_event_name(std::string_view);

} // namespace app
