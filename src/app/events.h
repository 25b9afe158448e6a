#pragma once

#include "bridge/bridge.h"

#include <cstdint>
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

  private:
    struct Listener {
        std::uint32_t id;
        std::string event;
        std::optional<std::string> target;
        std::shared_ptr<bridge::Channel> channel;
    };
    std::mutex m_lock;
    std::uint32_t m_next{1};
    std::vector<Listener> m_listeners;
};

bool is_valid_event_name(std::string_view);

} // namespace app
