#include "app/events.h"

#include <algorithm>

namespace app {

bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

std::uint32_t EventHub::listen(std::string event, std::optional<std::string> target,
                               std::shared_ptr<bridge::Channel> channel) {
    std::lock_guard lock(m_lock);
    auto const id = m_next++;
    m_listeners.push_back({id, std::move(event), std::move(target), std::move(channel)});
    return id;
}

void EventHub::unlisten(std::string const& event, std::uint32_t id) {
    std::lock_guard lock(m_lock);
    std::erase_if(m_listeners, [&](Listener const& l) { return l.id == id && l.event == event; });
}

void EventHub::emit(std::string const& event, bridge::json const& payload,
                    std::optional<std::string> const& target) {
    std::vector<Listener> matching;
    {
        std::lock_guard lock(m_lock);
        for (auto const& l : m_listeners)
            if (l.event == event &&
                (!target || l.channel->label() == *target || (l.target && *l.target == *target)))
                matching.push_back(l);
    }
    for (auto const& l : matching) {
        bridge::json message = bridge::json::object();
        message["event"] = event;
        message["id"] = l.id;
        message["payload"] = payload;
        l.channel->send(message);
    }
}

void EventHub::forget_page(std::string const& label) {
    std::lock_guard lock(m_lock);
    std::erase_if(m_listeners, [&](Listener const& l) { return l.channel->label() == label; });
}

} // namespace app
