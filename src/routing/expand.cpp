/*
 * Resolves short links by asking their shortener one redirect at a time, and remembers the
 * outcome. expand checks the cache under m_lock, then follow walks the chain. Each hop is a HEAD,
 * or a GET when HEAD is refused, sent through ask with redirects turned off; its Location is
 * resolved against the current link and parsed. The chain ends when the link leaves the short
 * hosts, a limit is hit, a loop shows or a request fails. A watchdog thread cancels the shared
 * GCancellable once the whole chain outlasts the time limit, and the host helpers read user-given
 * hosts through the same link parser so they compare equal to short_host_key of real links.
 */
#include "routing/expand.h"

#include "core/text.h"
#include "glib/ptr.h"
#include "routing/url.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>
#include <unordered_set>

namespace routing {
namespace {

// Built-in shortener hosts, written the way short_host_key gives them for links on the usual port.
constexpr std::array<std::string_view, 18> short_hosts{
    "t.co",       "bit.ly",  "lnkd.in", "tinyurl.com", "goo.gl", "ow.ly", "buff.ly", "is.gd",  "v.gd",
    "rebrand.ly", "cutt.ly", "tiny.cc", "shorturl.at", "t.ly",   "rb.gy", "s.id",    "bl.ink", "dlvr.it"};

// Clips text for a message to 200 bytes, escapes control characters and adds an ellipsis when
// clipped: a 250-byte Location shows its first 200 bytes followed by the ellipsis.
std::string shown(std::string_view s) {
    constexpr std::size_t length = 200;
    return core::escape_controls(s.substr(0, length)) + (s.size() > length ? "\u2026" : "");
}

// What one request gave: either a failure text with status left at 0, or a status with the
// Location header, which is empty when the answer carried none.
struct Answer {
    unsigned status{0};
    std::string location;
    std::string failure; // the request did not get an answer
    // Set only on failure, when the cancellable had fired, so the caller can tell a timeout from
    // an unreachable host.
    bool cancelled{false};
};

// One request; nothing of the body is read.
Answer ask(SoupSession* session, char const* method, std::string const& href, GCancellable* cancellable) {
    Answer a;
    // A null message means the href could not be made into a request, and it is reported as a
    // failure instead of being sent.
    auto const message = glib::adopt(soup_message_new(method, href.c_str()));
    if (!message) {
        a.failure = "the link cannot be requested";
        return a;
    }
    // Followed here, one hop at a time, so each hop is checked and counted.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    GError* raw = nullptr;
    // Blocks until the response headers arrive or the cancellable fires; a null stream means no
    // answer, and the GError says why.
    auto const body = glib::adopt(soup_session_send(session, message.get(), cancellable, &raw));
    glib::Error const e(raw);
    if (!body) {
        a.cancelled = g_cancellable_is_cancelled(cancellable);
        a.failure = e ? e->message : "no answer";
        return a;
    }
    // The body is closed unread: only the status line and headers are used.
    g_input_stream_close(body.get(), nullptr, nullptr);
    a.status = soup_message_get_status(message.get());
    // The header text is copied because it belongs to the message, which is freed when this
    // function returns.
    if (char const* location =
            soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location"))
        a.location = location;
    return a;
}

} // namespace

std::span<std::string_view const> built_in_short_hosts() {
    return short_hosts;
}

// The port is added only when it is explicit and not the scheme's usual one: https on 443 gives
// "bit.ly", and http on 8080 gives "host:8080". A scheme without a usual port keeps any port that
// is not negative.
std::string short_host_key(Link const& link) {
    auto const usual = url::default_port(link.scheme);
    if (link.port >= 0 && (!usual || int(*usual) != link.port))
        return fmt::format("{}:{}", link.host, link.port);
    return link.host;
}

core::Result<std::string> check_short_host(std::string_view given) {
    auto const first = given.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos)
        return core::error("a short-link host needs a name");
    // first was found, so find_last_not_of also finds a character, and the trimmed length is at
    // least one.
    given = given.substr(first, given.find_last_not_of(" \t\n\r") - first + 1);
    if (given.size() > 260)
        return core::error("the host is longer than 253 characters");
    // Read as the host of a link, the way the links it means will be read.
    auto const link = parse_link(fmt::format("http://{}/", given));
    if (!link || link->host.empty() || link->href != fmt::format("http://{}/", short_host_key(*link)))
        return core::error(
            fmt::format("\u201c{}\u201d is not a host name, with a port if it needs one", shown(given)));
    return short_host_key(*link);
}

// A null value means nothing is stored and gives no warning; any other value that is not an array
// warns once. A non-string entry is checked as an empty string, so it is refused as having no
// name.
std::vector<std::string> read_short_hosts(nlohmann::json const& stored, Warn const& warn) {
    std::vector<std::string> out;
    auto const say = [&](std::string const& why) {
        if (warn)
            warn(why);
    };
    if (stored.is_null())
        return out;
    if (!stored.is_array()) {
        say("the stored short-link hosts are not a list; none are added");
        return out;
    }
    for (auto const& entry : stored) {
        // The cap counts only accepted hosts, so refused entries do not use up places.
        if (out.size() == max_short_hosts) {
            say(fmt::format("only the first {} short-link hosts are used", max_short_hosts));
            break;
        }
        auto host = check_short_host(entry.is_string() ? entry.get<std::string>() : std::string());
        if (!host)
            say("a short-link host is left out: " + host.error());
        else
            out.push_back(std::move(*host));
    }
    return out;
}

// Returns a copy taken under the lock, so the caller still holds it after the entry is evicted.
std::optional<Expanded> Expander::cached(std::string const& href) const {
    std::lock_guard lock(m_lock);
    auto it = m_cache.find(href);
    if (it == m_cache.end())
        return std::nullopt;
    return it->second;
}

// The cache is checked and filled under separate locks, with follow running unlocked between them.
// Two threads expanding the same href may both ask the shortener, and emplace keeps only the first
// answer.
Expanded Expander::expand(Link const& link, std::function<bool(Link const&)> const& is_short) {
    if (auto answer = cached(link.href))
        return *answer;
    bool keep = true;
    auto answer = follow(link, is_short, keep);
    // A cached limit of 0 turns the cache off. Eviction is first in, first out by insertion, not
    // by use: with cached = 2, storing a, b and then c drops a.
    if (keep && m_limits.cached > 0) {
        std::lock_guard lock(m_lock);
        if (m_cache.emplace(link.href, answer).second) {
            m_order.push_back(link.href);
            if (m_order.size() > m_limits.cached) {
                m_cache.erase(m_order.front());
                m_order.pop_front();
            }
        }
    }
    return answer;
}

// keep is set false only when a request gets no answer. Timeouts and unreachable hosts are
// therefore asked again next time, while refusals, loops and hop limits stay cached.
Expanded Expander::follow(Link const& link, std::function<bool(Link const&)> const& is_short, bool& keep) {
    Expanded out;
    auto const cancellable = glib::adopt(g_cancellable_new());
    // The whole chain has one time limit; a slow answer is given up on however far it got.
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
    // wait_for returns false only when the time ran out before finished was set; it then cancels
    // the cancellable that every request in the chain shares, which ends the request in flight.
    std::thread watchdog([&] {
        std::unique_lock held(lock);
        if (!wake.wait_for(held, m_limits.time, [&] { return finished; }))
            g_cancellable_cancel(cancellable.get());
    });
    // Rounded up to whole seconds for libsoup's own timeouts: both 3000 ms and 2500 ms give 3,
    // while the watchdog keeps the exact limit.
    auto const seconds = unsigned((m_limits.time.count() + 999) / 1000);
    // No cookie jar: nothing is sent to the shortener or kept from it.
    auto const session =
        glib::adopt(soup_session_new_with_options("timeout", seconds, "idle-timeout", seconds, "user-agent",
                                                  "Lark Gate", "max-conns-per-host", 2, nullptr));
    Link current = link;
    // The starting href is in the set, so a redirect back to it counts as a loop.
    std::unordered_set<std::string> seen{current.href};
    while (is_short(current)) {
        // Checked before asking: with hops = 5, five redirects are followed, and if the fifth
        // target is still short, no sixth request is sent.
        if (out.hops.size() == m_limits.hops) {
            out.stopped = fmt::format("the short link redirects more than {} times", m_limits.hops);
            break;
        }
        auto answer = ask(session.get(), "HEAD", current.href, cancellable.get());
        // Some shorteners refuse HEAD; GET is asked for its headers only.
        if (answer.failure.empty() && (answer.status == 405 || answer.status == 501 || answer.status == 400 ||
                                       answer.status == 403 || answer.status == 404))
            answer = ask(session.get(), "GET", current.href, cancellable.get());
        auto const host = short_host_key(current);
        if (!answer.failure.empty()) {
            keep = false;
            out.stopped = answer.cancelled
                              ? fmt::format("{} did not answer within {} ms", host, m_limits.time.count())
                              : fmt::format("{} cannot be reached: {}", host, answer.failure);
            break;
        }
        // A non-3xx answer, or a 3xx without Location, ends the chain. It is given as a reason
        // only on the first hop, for example a 200 from the shortener itself.
        if (answer.status < 300 || answer.status > 399 || answer.location.empty()) {
            if (out.hops.empty())
                out.stopped = fmt::format("{} answered {} without a redirect", host, answer.status);
            break; // after a redirect: a page of the shortener's own is where the link leads
        }
        // Location may be relative to the link asked for.
        GError* raw = nullptr;
        // Resolves a relative Location such as "/abc" against the current href; when this fails
        // the result is null and the error is only freed.
        glib::String const resolved(
            g_uri_resolve_relative(current.href.c_str(), answer.location.c_str(), G_URI_FLAGS_NONE, &raw));
        glib::Error const e(raw);
        // A failed resolve takes the same path as a Location that is not a link.
        auto next = resolved ? parse_link(resolved.get()) : core::Result<Link>(core::error("not a link"));
        if (!next) {
            out.stopped = fmt::format("{} redirects to \u201c{}\u201d, which is not a link", host,
                                      shown(answer.location));
            break;
        }
        // Other schemes stop the chain before they are added to hops.
        if (next->scheme != "http" && next->scheme != "https") {
            out.stopped = fmt::format("{} redirects to \u201c{}\u201d, not an http or https link", host,
                                      shown(next->href));
            break;
        }
        // The hop is pushed before the loop check, so in a loop the repeated link appears as the
        // last hop.
        out.hops.push_back(next->href);
        if (!seen.insert(next->href).second) {
            out.stopped = "the short link redirects in a loop";
            break;
        }
        current = std::move(*next);
    }
    {
        // finished is set under the watchdog's mutex before the notify so the wait cannot miss it.
        // The join must come before returning because the thread uses this frame's locals.
        std::lock_guard held(lock);
        finished = true;
    }
    wake.notify_one();
    watchdog.join();
    return out;
}

} // namespace routing
