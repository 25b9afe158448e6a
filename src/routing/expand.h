#pragma once

#include "routing/link.h"
#include "routing/rule_set.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A short link says nothing about where it leads: only the shortener knows. When the user asks
// for it, the shortener is asked (redirects followed by hand, nothing read, no cookies), so rules
// see the link it leads to.
namespace routing {

std::span<std::string_view const> built_in_short_hosts();

inline constexpr std::size_t max_short_hosts = 100;

// "host" or "host:port" as a link's host reads (see short_host_key), or why it is not one.
core::Result<std::string> check_short_host(std::string_view);
// The preferences' list of extra hosts; invalid entries are left out, each with a warning.
std::vector<std::string> read_short_hosts(nlohmann::json const&, Warn const& = {});
// The link's host with its port when that is not the scheme's usual one: "bit.ly", "127.0.0.1:8080".
std::string short_host_key(Link const&);

struct Expanded {
    std::vector<std::string> hops; // each link a redirect led to, in order
    // Why the link was kept as it was; the hops are then only what was seen.
    std::string stopped;
};

struct ExpandLimits {
    std::chrono::milliseconds time{3000}; // for the whole chain
    std::size_t hops{5};
    std::size_t cached{256};
};

// Thread-safe. Each expansion blocks its thread for at most the time limit.
class Expander {
  public:
    explicit Expander(ExpandLimits limits = {}) : m_limits(limits) {}

    // Follows the redirects while the link is on a short-link host (`is_short`); a link that leaves
    // them is not requested. Answers are kept; failures that may pass (no answer, no connection) are not.
    Expanded expand(Link const&, std::function<bool(Link const&)> const& is_short);
    std::optional<Expanded> cached(std::string const& href) const;

  private:
    Expanded follow(Link const&, std::function<bool(Link const&)> const& is_short, bool& keep);

    ExpandLimits const m_limits;
    mutable std::mutex m_lock;
    std::unordered_map<std::string, Expanded> m_cache;
    std::deque<std::string> m_order; // oldest first
};

} // namespace routing
