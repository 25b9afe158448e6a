/*
 * Tests short-link expansion against a local HTTP server, Shortener, which answers each path from
 * a fixed table and records every request as "METHOD path". Each test builds its server first; the
 * constructor returns only once the listening port is known. The server runs its own main loop on
 * its own thread, so the blocking expand, decide and steps_only calls on the test thread get real
 * answers. Tests then compare the hops and stop reasons, or the router's decisions, with the
 * table, and check the recorded requests to prove which links were asked, how often, and with
 * which method.
 */
#include "program/program.h"
#include "routing/expand.h"
#include "routing/router.h"
#include "services/sql.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace routing;

namespace {

// A shortener on 127.0.0.1, run by its own main loop in its own thread. Each path answers as the
// table says: a redirect to `location` (a path of this server or an absolute link) or `status`.
class Shortener {
  public:
    // One table entry. head_refused answers 405 to HEAD only, so a GET retry still gets the
    // redirect. never_answers leaves the request unanswered, which makes status unused; the tables
    // give 0 there.
    struct Reply {
        unsigned status;
        std::string location; // empty: no Location header
        bool head_refused{false};
        bool never_answers{false};
    };

    // The promise lives on this constructor's stack and is captured by reference. That holds up
    // because get() blocks until run() has called set_value. run() does so on both paths, with 0
    // when listening fails.
    explicit Shortener(std::map<std::string, Reply> replies) : m_replies(std::move(replies)) {
        std::promise<int> port;
        auto ready = port.get_future();
        m_thread = std::thread([this, &port] { run(port); });
        m_port = ready.get();
    }
    ~Shortener() {
        // Queues the quit onto the server's own context, so the loop is stopped from its own
        // thread. join then waits for run() to finish its cleanup.
        g_main_context_invoke(
            m_context,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
    }

    // Host and port with no scheme, the form the tests compare with short_host_key.
    std::string origin() const { return fmt::format("127.0.0.1:{}", m_port); }
    std::string link(std::string_view path) const { return fmt::format("http://{}{}", origin(), path); }
    // Returns a copy taken under the lock, because handle() appends from the server thread.
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

  private:
    void run(std::promise<int>& port) {
        // Pushing the new context as the thread default attaches the server's sources to it and
        // not to the test thread's context.
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        SoupServer* server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server, nullptr, &Shortener::handle, this, nullptr);
        GError* e = nullptr;
        if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &e)) {
            ADD_FAILURE() << e->message;
            port.set_value(0);
        } else {
            GSList* uris = soup_server_get_uris(server);
            // The first URI carries the chosen port.
            port.set_value(g_uri_get_port(static_cast<GUri*>(uris->data)));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            g_main_loop_run(m_loop);
        }
        soup_server_disconnect(server);
        g_object_unref(server);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // Runs on the server thread for every path, since the handler was added with a null path.
    static void handle(SoupServer*, SoupServerMessage* msg, char const* path, GHashTable*, gpointer data) {
        auto* self = static_cast<Shortener*>(data);
        std::string const method = soup_server_message_get_method(msg);
        {
            std::lock_guard lock(self->m_lock);
            // Recorded before the table is consulted, so 404s, refused HEADs and paused requests
            // are all counted.
            self->m_requests.push_back(method + " " + path);
        }
        auto const found = self->m_replies.find(path);
        if (found == self->m_replies.end()) {
            soup_server_message_set_status(msg, 404, nullptr);
            return;
        }
        auto const& reply = found->second;
        if (reply.never_answers) {
            // Left paused: the connection goes with the server.
            soup_server_message_pause(msg);
            return;
        }
        // Only HEAD is refused, so a client that retries with GET gets the redirect in the table.
        if (reply.head_refused && method == "HEAD") {
            soup_server_message_set_status(msg, 405, nullptr);
            return;
        }
        soup_server_message_set_status(msg, reply.status, nullptr);
        // An empty location sends no Location header, which gives the "answered 302 without a
        // redirect" case.
        if (!reply.location.empty())
            soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location",
                                         reply.location.c_str());
        // A body that must not be needed: the expansion never reads it.
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, "<html>page</html>", 17);
    }

    std::map<std::string, Reply> const m_replies;
    std::thread m_thread;
    int m_port{0};
    GMainContext* m_context{nullptr};
    GMainLoop* m_loop{nullptr};
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
};

// Where the good redirects end. It is off the server's host, so the expander must never request
// it.
std::string const target = "https://github.com/lark/gate?tab=readme";

Shortener::Reply redirect(std::string location, unsigned status = 301) {
    return {status, std::move(location)};
}

// A link that fails to parse records a test failure and yields a default Link, so the loop over
// cases goes on.
Link link_of(std::string const& text) {
    auto link = parse_link(text);
    EXPECT_TRUE(link) << text;
    return link ? *link : Link{};
}

// Whatever the shortener does, the answer is the link it leads to or the reason it was kept; a
// link off the shortener's host is never requested.
TEST(ShortLinks, FollowRedirectsOrSayWhyNot) {
    Shortener s({
        {"/gh", redirect(target)},
        {"/relative", redirect("/hop", 302)},
        {"/hop", redirect(target, 307)},
        {"/head-refused", {302, target, true}},
        {"/loop-a", redirect("/loop-b")},
        {"/loop-b", redirect("/loop-a")},
        {"/self", redirect("/self")},
        {"/page", {200, ""}},
        {"/gone", {410, ""}},
        {"/no-location", {302, ""}},
        {"/script", redirect("javascript:alert(1)")},
        {"/file", redirect("file:///etc/passwd")},
        {"/slow", {0, "", false, true}},
        {"/c1", redirect("/c2")},
        {"/c2", redirect("/c3")},
        {"/c3", redirect("/c4")},
        {"/c4", redirect("/c5")},
        {"/c5", redirect("/c6")},
        {"/c6", redirect(target)},
    });
    auto const host = s.origin();
    // A link counts as short only when its host key equals this server's origin. The target, being
    // elsewhere, ends the chain.
    auto const is_short = [&](Link const& l) { return short_host_key(l) == host; };
    struct Case {
        std::string path;
        std::vector<std::string> hops;
        std::string stopped;
    };
    // hops lists each Location followed, made absolute: "/relative" gives "/hop" resolved against
    // the server and then the target. A loop stops when a link comes back, after recording the
    // repeated hop. In the chain c1 to c6, five hops are recorded and a sixth would be needed, so
    // expansion stops.
    std::vector<Case> const cases{
        {"/gh", {target}, ""},
        {"/relative", {s.link("/hop"), target}, ""},
        {"/head-refused", {target}, ""},
        {"/page", {}, host + " answered 200 without a redirect"},
        {"/gone", {}, host + " answered 410 without a redirect"},
        {"/no-location", {}, host + " answered 302 without a redirect"},
        {"/loop-a", {s.link("/loop-b"), s.link("/loop-a")}, "the short link redirects in a loop"},
        {"/self", {s.link("/self")}, "the short link redirects in a loop"},
        {"/script", {}, host + " redirects to \u201cjavascript:alert(1)\u201d, not an http or https link"},
        {"/file", {}, host + " redirects to \u201cfile:///etc/passwd\u201d, not an http or https link"},
        {"/c1",
         {s.link("/c2"), s.link("/c3"), s.link("/c4"), s.link("/c5"), s.link("/c6")},
         "the short link redirects more than 5 times"},
        {"/slow", {}, host + " did not answer within 500 ms"},
    };
    // The options are the per-request timeout, the hop limit and the cache size, as the 500 ms and
    // "more than 5 times" messages and the next test bear out.
    Expander expander({std::chrono::milliseconds(500), 5, 64});
    for (auto const& c : cases) {
        auto const answer = expander.expand(link_of(s.link(c.path)), is_short);
        EXPECT_EQ(answer.stopped, c.stopped) << c.path;
        EXPECT_EQ(answer.hops, c.hops) << c.path;
    }
    // The HEAD the server refused was asked again with GET; nothing else was asked twice, and the
    // target (off the shortener) never.
    auto const requests = s.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /head-refused"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "HEAD /gh"), 1);
    // Every other request was a HEAD, so nothing beyond the refused path was fetched with a body.
    for (auto const& r : requests)
        EXPECT_TRUE(r.starts_with("HEAD ") || r == "GET /head-refused") << r;
}

// With a cache of two, "/gh" is asked once over three expansions. "/slow" times out each time and
// is asked all three times, so a missed answer is not kept.
TEST(ShortLinks, AnswersAreCachedButAMissedAnswerIsAskedAgain) {
    Shortener s({{"/gh", redirect(target)}, {"/slow", {0, "", false, true}}});
    auto const host = s.origin();
    auto const is_short = [&](Link const& l) { return short_host_key(l) == host; };
    Expander expander({std::chrono::milliseconds(300), 5, 2});
    EXPECT_FALSE(expander.cached(s.link("/gh")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expander.expand(link_of(s.link("/gh")), is_short).hops, std::vector{target});
        expander.expand(link_of(s.link("/slow")), is_short);
    }
    auto const requests = s.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "HEAD /gh"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "HEAD /slow"), 3);
    ASSERT_TRUE(expander.cached(s.link("/gh")));
    // Bounded: the oldest answers make room.
    for (auto const* path : {"/a", "/b", "/c"})
        expander.expand(link_of(s.link(path)), is_short);
    EXPECT_FALSE(expander.cached(s.link("/gh")));
}

TEST(ShortLinks, HostsAreCheckedAsALinkReadsThem) {
    // Hosts come back trimmed and lowercased, with port 80 dropped, and a numeric address in its
    // dotted form. Paths, user parts, spaces, out-of-range ports and schemes are rejected.
    EXPECT_EQ(check_short_host(" Bit.LY "), "bit.ly");
    EXPECT_EQ(check_short_host("127.0.0.1:8080"), "127.0.0.1:8080");
    EXPECT_EQ(check_short_host("example.com:80"), "example.com");
    EXPECT_EQ(check_short_host("0x7f.1:9"), "127.0.0.1:9");
    for (auto const* bad :
         {"", "   ", "bit.ly/abc", "user@bit.ly", "bit ly", "bit.ly:99999", "http://bit.ly"})
        EXPECT_FALSE(check_short_host(bad)) << bad;
    std::vector<std::string> warnings;
    // Entries that are not strings or not valid hosts are dropped with one warning each, and the
    // rest keep their order.
    auto const hosts = read_short_hosts(nlohmann::json::array({"s.example", 3, "a/b", "127.0.0.1:1"}),
                                        [&](std::string const& w) { warnings.push_back(w); });
    EXPECT_EQ(hosts, (std::vector<std::string>{"s.example", "127.0.0.1:1"}));
    EXPECT_EQ(warnings.size(), 2u);
}

// The router asks the shortener only when the preference is on, only off the main thread's path,
// and rules see the link the short one leads to.
TEST(ShortLinks, TheRouterExpandsOnlyWhenAskedTo) {
    // The redirect leads to a wrapping link whose q parameter carries the real one, so the router
    // must unwrap after expanding.
    Shortener s({{"/gh", redirect("https://www.google.com/url?q="
                                  "https%3A%2F%2Fgithub.com%2Flark")},
                 {"/page", {200, ""}}});
    auto preferences = std::make_shared<RoutingPreferences>();
    preferences->short_hosts = {s.origin()};
    // The preferences are fetched through the callback, so flipping expand_short_links later takes
    // effect without a new router.
    Router router({}, {}, [&] { return preferences; }, {std::chrono::milliseconds(2000), 5, 16});

    // With expansion off, the link passes through unchanged and the server is never contacted.
    auto off = router.steps_only(s.link("/gh"));
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->expanded.empty());
    EXPECT_EQ(off->link.href, s.link("/gh"));
    EXPECT_TRUE(s.requests().empty());

    preferences->expand_short_links = true;
    auto on = router.steps_only(s.link("/gh"));
    ASSERT_TRUE(on);
    EXPECT_EQ(on->expanded,
              std::vector<std::string>{"https://www.google.com/url?q=https%3A%2F%2Fgithub.com%2Flark"});
    ASSERT_EQ(on->unwrapped.size(), 1u); // what it led to was wrapped
    EXPECT_EQ(on->link.href, "https://github.com/lark");
    // The text stays the short link as it arrived, while href is the unwrapped result.
    EXPECT_EQ(on->link.text, s.link("/gh")); // as it arrived

    auto kept = router.steps_only(s.link("/page"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->link.href, s.link("/page"));
    // A short link that does not redirect is kept as is, with the reason in expand_stopped.
    EXPECT_EQ(kept->expand_stopped, s.origin() + " answered 200 without a redirect");
}

// The main thread never waits for a shortener: decide_now leaves an unknown short link to a
// worker's decide, and answers from the cache once a worker has asked.
TEST(ShortLinks, TheMainThreadOnlyUsesAnswersAlreadyGiven) {
    TempDir home;
    // Creates the rules database from the migrations inside the temporary config folder, so the
    // router has rules to read.
    services::SqlFacility sql({{"sqlite:lark-gate.db", program::rules_migrations()}});
    sql.set_config_dir(home.path);
    ASSERT_TRUE(sql.load("sqlite:lark-gate.db"));
    Shortener s({{"/gh", redirect("https://github.com/lark")}});
    auto preferences = std::make_shared<RoutingPreferences>();
    preferences->short_hosts = {s.origin()};
    preferences->expand_short_links = true;
    Router router(home.path / "lark-gate.db", {}, [&] { return preferences; });
    // decide reads the rules first; only after that does decide_now give an answer for an ordinary
    // link.
    ASSERT_TRUE(router.decide("https://example.com/", Scope::Winner)); // the rules are read
    ASSERT_TRUE(router.decide_now("https://example.com/", Scope::Winner).has_value());

    // An unknown short link gets no answer from decide_now, and no request is made on this path.
    EXPECT_FALSE(router.decide_now(s.link("/gh"), Scope::Winner).has_value());
    EXPECT_TRUE(s.requests().empty());
    auto d = router.decide(s.link("/gh"), Scope::Winner);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->link.href, "https://github.com/lark");
    // After decide has asked once, decide_now answers from the cache without asking again, as the
    // single request below shows.
    auto now = router.decide_now(s.link("/gh"), Scope::Winner);
    ASSERT_TRUE(now.has_value() && *now);
    EXPECT_EQ((*now)->link.href, "https://github.com/lark");
    EXPECT_EQ((*now)->expanded, std::vector<std::string>{"https://github.com/lark"});
    EXPECT_EQ(s.requests().size(), 1u);
}

} // namespace
