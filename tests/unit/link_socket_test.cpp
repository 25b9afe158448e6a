#include "instance/link_socket.h"

#include "temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using instance::LinkSocket;
using instance::SenderLaunch;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// A main context of the test's own, the thread's default while it lives, as the program's loop.
struct Loop {
    GMainContext* context{g_main_context_new()};
    Loop() { g_main_context_push_thread_default(context); }
    ~Loop() {
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    Loop(Loop const&) = delete;
    Loop& operator=(Loop const&) = delete;

    // Runs the loop until `done`; false when a minute went by without it (a hang, not a slow run).
    template <typename F> bool run_until(F done) {
        bool expired = false;
        GSource* guard = g_timeout_source_new_seconds(60);
        g_source_set_callback(
            guard,
            +[](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
            &expired, nullptr);
        g_source_attach(guard, context);
        // Wakes the loop for what other threads do, which it does not watch.
        GSource* tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        while (!done() && !expired)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
        g_source_destroy(guard);
        g_source_unref(guard);
        return done();
    }
    void drain() {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
};

// A sender as a raw socket, so it can misbehave in every way a process can.
struct Client {
    int fd{-1};
    std::string reply;
    bool ended{false}; // the program closed its side

    explicit Client(std::string const& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0)
            close(fd);
    }
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }
    void end_request() { shutdown(fd, SHUT_WR); }
    void hang_up() {
        close(fd);
        fd = -1;
    }
    // Takes what has arrived without waiting; true once the program closed its side.
    bool poll() {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                reply.append(buffer, std::size_t(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            return ended;
        }
    }
    // Reads to the end, blocking (for a client thread).
    void read_all() {
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, std::size_t(n));
        ended = true;
    }
};

// The socket in a fresh folder, with a handler that keeps what it is given.
struct Fixture {
    Loop loop;
    TempDir dir;
    std::vector<std::vector<std::string>> taken;
    std::vector<SenderLaunch> launches_to_give;
    std::unique_ptr<LinkSocket> socket;

    explicit Fixture(LinkSocket::Limits limits = {.deadline = 10min}) {
        std::string problem;
        socket =
            LinkSocket::listen((dir.path / "test.links").string(),
                               [this](std::vector<std::string> args, std::vector<SenderLaunch>& launches) {
                                   launches = launches_to_give;
                                   auto const count = args.size();
                                   taken.push_back(std::move(args));
                                   return std::pair{0, std::to_string(count) + " taken"};
                               },
                               limits, &problem);
        EXPECT_TRUE(socket) << problem;
    }
    std::string const& path() const { return socket->path(); }
    // Sends a whole request and waits for the whole answer.
    std::string ask(std::string const& request) {
        Client client(path());
        EXPECT_TRUE(client.send(request));
        client.end_request();
        EXPECT_TRUE(loop.run_until([&] { return client.poll(); }));
        return client.reply;
    }
};

// A process that keeps a connection and sends one byte now and then: the loop must go on meanwhile.
struct Dribbler {
    std::atomic<bool> connected{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> cut_off{false}; // the program closed it, or it ran out of bytes first
    std::atomic<bool> finished{false};
    std::string reply;
    std::thread thread;

    explicit Dribbler(std::string path) {
        thread = std::thread([this, path] {
            Client client(path);
            connected = true;
            // A link the rules would take, were it ever taken cut short.
            std::string const text = "https://example.com/dribbled/" + std::string(400, 'a');
            std::size_t sent = 0;
            while (!stop) {
                if (sent == text.size() || !client.send(text.substr(sent++, 1))) {
                    cut_off = true;
                    break;
                }
                std::this_thread::sleep_for(25ms);
            }
            client.end_request();
            client.read_all();
            reply = client.reply;
            finished = true;
        });
        while (!connected)
            std::this_thread::sleep_for(1ms);
    }
    ~Dribbler() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

TEST(LinkSocket, SlowAndIdleClientsNeverDelayAWellBehavedOne) {
    Fixture f;
    // Connected first, so a program that serves connections one at a time reaches them first.
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>(f.path()));
        if (i % 2)
            idle.back()->send("https://example.com/idle");
        ASSERT_TRUE(f.loop.run_until([&] { return f.socket->connections() == i + 1; }));
    }
    Dribbler dribbler(f.path());
    ASSERT_TRUE(f.loop.run_until([&] { return f.socket->connections() == 21; }));

    Client normal(f.path());
    ASSERT_TRUE(normal.send(instance::format_request({"https://example.com/normal"})));
    normal.end_request();
    ASSERT_TRUE(f.loop.run_until([&] { return normal.poll(); }));
    bool const dribbling = !dribbler.cut_off;
    EXPECT_EQ(normal.reply, "0\n1 taken");
    EXPECT_TRUE(dribbling) << "answered only once the slow client was done";
    for (auto& client : idle)
        EXPECT_FALSE(client->poll()) << "an idle client was dropped";
    EXPECT_EQ(f.taken, (std::vector<std::vector<std::string>>{{"https://example.com/normal"}}));

    // The slow one ends mid-link: refused, nothing of it taken.
    dribbler.stop = true;
    ASSERT_TRUE(f.loop.run_until([&] { return dribbler.finished.load(); }));
    EXPECT_EQ(dribbler.reply, "2\nthe request ended before its last link was whole");
    EXPECT_EQ(f.taken.size(), 1u);
}

// However it arrives, a request is taken whole or not at all.
TEST(LinkSocket, ARequestIsTakenWholeOrRefused) {
    enum class End { Shutdown, NoEnd };
    struct Case {
        char const* name;
        std::vector<std::string> parts; // written one after the other, the loop running between
        End end;
        LinkSocket::Limits limits;
        std::vector<std::vector<std::string>> taken;
        std::string reply;
    };
    auto const patient = LinkSocket::Limits{.deadline = 10min, .max_request = 64};
    auto const hurried = LinkSocket::Limits{.deadline = 50ms};
    std::string const at_limit = "https://example.com/" + std::string(43, 'x'); // 63 bytes and the NUL
    std::vector<Case> const cases = {
        {"one link in two writes",
         {"https://exa", "mple.com/x\0"s},
         End::Shutdown,
         patient,
         {{"https://example.com/x"}},
         "0\n1 taken"},
        {"two links, a write ending inside the second",
         {"https://a.example/\0https://b.ex"s, "ample/\0"s},
         End::Shutdown,
         patient,
         {{"https://a.example/", "https://b.example/"}},
         "0\n2 taken"},
        {"the sender's side ends inside a link",
         {"https://a.example/\0https://b.ex"s},
         End::Shutdown,
         patient,
         {},
         "2\nthe request ended before its last link was whole"},
        {"the sender's side ends before a byte",
         {},
         End::Shutdown,
         patient,
         {},
         "2\nthe request ended before its last link was whole"},
        {"a whole link but no end in time",
         {"https://example.com/x\0"s},
         End::NoEnd,
         hurried,
         {},
         "2\nthe request did not end in time"},
        {"half a link and no end in time",
         {"https://example.com/"},
         End::NoEnd,
         hurried,
         {},
         "2\nthe request did not end in time"},
        {"exactly as large as allowed",
         {at_limit + '\0'},
         End::Shutdown,
         patient,
         {{at_limit}},
         "0\n1 taken"},
        {"a byte too large", {at_limit + "y" + '\0'}, End::Shutdown, patient, {}, "2\ntoo much input"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.limits);
        Client client(f.path());
        for (auto const& part : c.parts) {
            ASSERT_TRUE(client.send(part));
            f.loop.drain(); // the program reads what has come so far
        }
        if (c.end == End::Shutdown)
            client.end_request();
        ASSERT_TRUE(f.loop.run_until([&] { return client.poll(); }));
        EXPECT_EQ(client.reply, c.reply);
        EXPECT_EQ(f.taken, c.taken);
        EXPECT_EQ(f.socket->connections(), 0u);
    }
}

// A sender gone before its answer: nothing taken from a cut request, the answer to a whole one
// lost without harm, and the program goes on.
TEST(LinkSocket, ASenderThatHangsUpCostsNothing) {
    Fixture f;
    {
        Client cut(f.path());
        ASSERT_TRUE(cut.send("https://a.example/\0https://b.ex"s));
        Client whole(f.path());
        ASSERT_TRUE(whole.send(instance::format_request({"https://c.example/"})));
        f.loop.drain();
        cut.hang_up();
        whole.hang_up();
        ASSERT_TRUE(f.loop.run_until([&] { return f.socket->connections() == 0; }));
    }
    EXPECT_EQ(f.taken, (std::vector<std::vector<std::string>>{{"https://c.example/"}}));
    EXPECT_EQ(f.ask(instance::format_request({"https://d.example/"})), "0\n1 taken");
}

// An answer larger than the socket's buffers arrives whole, status line included.
TEST(LinkSocket, TenThousandLinksInOneWriteAreAllAnswered) {
    Fixture f;
    std::vector<std::string> links;
    std::string request;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        links.push_back("https://example.com/page/" + std::to_string(i));
        request += links.back() + '\0';
        f.launches_to_give.push_back({"browser.desktop", links.back()});
        expected += "open\tbrowser.desktop\t" + links.back() + "\n";
    }
    expected += "0\n10000 taken";
    std::atomic<bool> done{false};
    Client client(f.path());
    std::thread sender([&] {
        client.send(request); // one write; the kernel takes it in as the program reads
        client.end_request();
        client.read_all();
        done = true;
    });
    bool const answered = f.loop.run_until([&] { return done.load(); });
    if (!answered)
        shutdown(client.fd, SHUT_RDWR); // lets the sender thread end
    sender.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(client.reply.size(), expected.size());
    EXPECT_TRUE(client.reply == expected) << "the answer differs from the expected one";
    EXPECT_EQ(f.taken, std::vector<std::vector<std::string>>{links});
}

// A flood of idle connections: the oldest make way, so the newest sender is still heard.
TEST(LinkSocket, IdleClientsBeyondTheLimitMakeWayOldestFirst) {
    Fixture f(LinkSocket::Limits{.deadline = 10min, .max_connections = 4});
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<Client>(f.path()));
        idle.back()->send("https://example.com/idle");
        // Accepted in this order.
        ASSERT_TRUE(
            f.loop.run_until([&] { return f.socket->connections() == std::min<std::size_t>(i + 1, 4); }));
    }
    EXPECT_EQ(f.ask(instance::format_request({"https://example.com/new"})), "0\n1 taken");
    // The new one took the place of the third; the last three were never dropped.
    ASSERT_TRUE(f.loop.run_until([&] { return idle[0]->poll() && idle[1]->poll() && idle[2]->poll(); }));
    for (std::size_t i = 3; i < 6; ++i)
        EXPECT_FALSE(idle[i]->poll()) << "idle client " << i;
    for (auto& client : idle)
        EXPECT_EQ(client->reply, "");
    EXPECT_EQ(f.taken, (std::vector<std::vector<std::string>>{{"https://example.com/new"}}));
}

// Closed while senders are connected: the file goes, they see the end, nothing is used once freed.
TEST(LinkSocket, ClosingTheSocketEndsItsConnections) {
    Fixture f;
    Client idle(f.path());
    Client partway(f.path());
    partway.send("https://example.com/");
    ASSERT_TRUE(f.loop.run_until([&] { return f.socket->connections() == 2; }));
    auto const path = f.path();
    f.socket.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(f.loop.run_until([&] { return idle.poll() && partway.poll(); }));
    EXPECT_EQ(partway.reply, "");
    EXPECT_TRUE(f.taken.empty());
}

} // namespace
