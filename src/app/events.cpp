/*
 * Keeps the event listeners and watches behind one mutex. listen and unlisten add and drop
 * listeners, emit sends a JSON message to each matching channel, and forget_page drops every
 * listener whose channel has a given label. Watches are told when an event gains its first
 * listener or loses its last. Every such callback, like every send, runs after the lock is
 * released, so it may call back into the hub.
 */
#include "app/events.h"

#include <algorithm>

namespace app {

bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

std::size_t EventHub::count(std::string_view event) const {
    return std::size_t(
        std::ranges::count_if(m_listeners, [&](Listener const& l) { return l.event == event; }));
}

std::uint32_t EventHub::listen(std::string event, std::optional<std::string> target,
                               std::shared_ptr<bridge::Channel> channel) {
    std::vector<std::function<void(bool)>> tell;
    std::uint32_t id;
    {
        std::lock_guard lock(m_lock);
        id = m_next++;
        // The count is taken before the new listener is added, so watches hear true only on the
        // step from zero to one; count expects the lock to be held already.
        if (count(event) == 0)
            for (auto const& w : m_watches)
                if (w.event == event)
                    tell.push_back(w.heard);
        m_listeners.push_back({id, std::move(event), std::move(target), std::move(channel)});
    }
    // Outside the lock: a watch may emit or listen itself.
    for (auto const& heard : tell)
        heard(true);
    return id;
}

void EventHub::unlisten(std::string const& event, std::uint32_t id) {
    std::size_t removed;
    {
        std::lock_guard lock(m_lock);
        // Matching on both id and event means a wrong event name removes nothing and tells no
        // watch.
        removed =
            std::erase_if(m_listeners, [&](Listener const& l) { return l.id == id && l.event == event; });
    }
    if (removed > 0)
        tell_unheard({event});
}

void EventHub::emit(std::string const& event, bridge::json const& payload,
                    std::optional<std::string> const& target) {
    // Matching listeners are copied so that the channels are sent to outside the lock.
    std::vector<Listener> matching;
    {
        std::lock_guard lock(m_lock);
        // Without a target every listener of the event matches; with one, a listener matches when
        // its own channel has that label or it registered for that label.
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
    // A page may listen to one event several times; repeats in before do no harm, since
    // tell_unheard only searches it.
    std::vector<std::string> before;
    {
        std::lock_guard lock(m_lock);
        for (auto const& l : m_listeners)
            if (l.channel->label() == label)
                before.push_back(l.event);
        std::erase_if(m_listeners, [&](Listener const& l) { return l.channel->label() == label; });
    }
    tell_unheard(before);
}

void EventHub::watch(std::string event, std::function<void(bool)> heard) {
    bool listened;
    {
        std::lock_guard lock(m_lock);
        listened = count(event) > 0;
        m_watches.push_back({std::move(event), heard});
    }
    if (listened)
        heard(true);
}

void EventHub::tell_unheard(std::vector<std::string> const& before) {
    std::vector<std::function<void(bool)>> tell;
    {
        std::lock_guard lock(m_lock);
        for (auto const& w : m_watches)
            if (std::ranges::find(before, w.event) != before.end() && count(w.event) == 0)
                tell.push_back(w.heard);
    }
    for (auto const& heard : tell)
        heard(false);
}

} // namespace app
