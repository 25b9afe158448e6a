/*
 * Holds waiting links in a FIFO deque and tracks their bytes. push checks every bound before
 * adding url plus given to `m_bytes`, and take and take_through subtract the same sum. `m_bytes`
 * is therefore always the total of url and given over the waiting links; `from` is bounded
 * separately and not counted.
 */
#include "services/picker_queue.h"

#include <fmt/format.h>

#include <algorithm>

namespace services {

core::Result<std::uint64_t> PickerQueue::push(std::string url, std::string given, std::string from) {
    if (url.empty())
        return core::error("no link to offer");
    if (from.size() > max_from_bytes)
        return core::error(
            fmt::format("an application name of {} bytes is longer than the picker shows", from.size()));
    if (m_links.size() >= max_links)
        return core::error(
            fmt::format("the picker already has {} links waiting for a choice", m_links.size()));
    // A given link equal to the url is stored empty and costs no bytes.
    if (given == url)
        given.clear();
    // Written as a subtraction because `m_bytes` never exceeds `max_bytes`, so the right side
    // cannot wrap.
    if (url.size() + given.size() > max_bytes - m_bytes)
        return core::error(fmt::format("the links waiting in the picker already take {} bytes", m_bytes));
    m_bytes += url.size() + given.size();
    // Ids start at 1 and only grow, so the deque stays sorted by id, which take_through relies on.
    auto const id = m_next_id++;
    m_links.push_back({id, std::move(url), std::move(given), std::move(from)});
    return id;
}

std::optional<std::string> PickerQueue::take(std::uint64_t id) {
    auto const found = std::ranges::find(m_links, id, &Link::id);
    if (found == m_links.end())
        return std::nullopt;
    auto url = std::move(found->url);
    m_bytes -= url.size() + found->given.size();
    m_links.erase(found);
    return url;
}

std::vector<std::string> PickerQueue::take_through(std::uint64_t through) {
    std::vector<std::string> taken;
    // Stops at the first later id: with waiting ids 3, 4 and 7 and `through` 5, it takes 3 and 4.
    while (!m_links.empty() && m_links.front().id <= through) {
        m_bytes -= m_links.front().url.size() + m_links.front().given.size();
        taken.push_back(std::move(m_links.front().url));
        m_links.pop_front();
    }
    return taken;
}

} // namespace services
