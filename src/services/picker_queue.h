#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace services {

// The links waiting for the user's choice in the picker, in arrival order; the first is the one
// shown. Kept on the native side so a reloaded page finds them all again. Bounded: a link beyond
// the bound is refused (its sender opens it elsewhere) rather than held in ever more memory.
class PickerQueue {
  public:
    struct Link {
        std::uint64_t id; // never reused: an answer names the link it is about
        std::string url;
        std::string given; // the link as it arrived, when routing changed it; else empty
        std::string from;  // the application it came from, when known
    };

    static constexpr std::size_t max_links = 5000;
    static constexpr std::size_t max_bytes = std::size_t(64) << 20;
    static constexpr std::size_t max_from_bytes = 1024;

    // Adds a link at the end; its id, or why it was refused.
    core::Result<std::uint64_t> push(std::string url, std::string given = {}, std::string from = {});
    // Takes the link `id` out wherever it waits; nullopt when it no longer waits.
    std::optional<std::string> take(std::uint64_t id);
    // Takes every link up to `through` (included), in order; later arrivals stay.
    std::vector<std::string> take_through(std::uint64_t through);

    Link const* head() const { return m_links.empty() ? nullptr : &m_links.front(); }
    std::uint64_t last_id() const { return m_links.empty() ? 0 : m_links.back().id; }
    std::size_t size() const { return m_links.size(); }
    bool empty() const { return m_links.empty(); }

  private:
    std::deque<Link> m_links;
    std::size_t m_bytes{0};
    std::uint64_t m_next_id{1};
};

} // namespace services
