#include "app/events.h"
#include "desktop/file_watch.h"

#include "temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Hub {
    bridge::Bridge bridge;
    app::EventHub events;
    std::vector<std::string> told; // "event:on" / "event:off", in order

    std::shared_ptr<bridge::Channel> channel(std::string label, std::uint32_t id = 1) {
        return std::make_shared<bridge::Channel>(bridge, std::move(label), id);
    }
    void watch(std::string const& event) {
        events.watch(event, [this, event](bool heard) { told.push_back(event + (heard ? ":on" : ":off")); });
    }
};

// Spins the thread's main context until `done` holds; gives up after a minute (a hang, not a speed limit).
template <typename F> bool spin_until(F done) {
    gint64 const give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < give_up)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    return done();
}

} // namespace

// A watched event is heard from its first listener to its last, however the listeners go: one by
// one, with their page, or never having been there.
TEST(EventWatch, OnWithTheFirstListenerOffWithTheLast) {
    Hub hub;
    hub.watch("rules-changed");
    hub.watch("apps-changed");

    auto const a = hub.events.listen("rules-changed", {}, hub.channel("settings", 1));
    auto const b = hub.events.listen("rules-changed", {}, hub.channel("main", 2));
    hub.events.listen("other", {}, hub.channel("settings", 3));
    EXPECT_EQ(hub.told, (std::vector<std::string>{"rules-changed:on"}));

    hub.events.unlisten("rules-changed", 999); // no such listener
    hub.events.unlisten("apps-changed", a);    // the id is another event's
    hub.events.unlisten("rules-changed", a);
    EXPECT_EQ(hub.told, (std::vector<std::string>{"rules-changed:on"}));
    hub.events.unlisten("rules-changed", b);
    EXPECT_EQ(hub.told, (std::vector<std::string>{"rules-changed:on", "rules-changed:off"}));

    // A closed page takes all of its listeners with it.
    hub.told.clear();
    hub.events.listen("rules-changed", {}, hub.channel("settings", 4));
    hub.events.listen("apps-changed", {}, hub.channel("settings", 5));
    hub.events.listen("apps-changed", {}, hub.channel("settings", 6));
    hub.events.forget_page("main");
    EXPECT_EQ(hub.told, (std::vector<std::string>{"rules-changed:on", "apps-changed:on"}));
    hub.events.forget_page("settings");
    EXPECT_EQ(hub.told, (std::vector<std::string>{"rules-changed:on", "apps-changed:on", "rules-changed:off",
                                                  "apps-changed:off"}));
}

TEST(EventWatch, AWatchAddedWhileListenedIsOnAtOnce) {
    Hub hub;
    hub.events.listen("rules-changed", {}, hub.channel("settings"));
    hub.watch("rules-changed");
    EXPECT_EQ(hub.told, (std::vector<std::string>{"rules-changed:on"}));
}

// A commit through SQLite in write-ahead-log mode, whose log file does not exist when the watch
// starts, is seen; so is a plain write to a file. Once the handle is gone nothing is called.
TEST(FileWatch, SeesCommitsOfAnotherConnection) {
    TempDir tmp;
    auto const db = tmp.path / "rules.db";
    sqlite3* con = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &con), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(con, "PRAGMA journal_mode=WAL; CREATE TABLE t (x);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(con); // the last connection: the log is checkpointed and removed
    ASSERT_FALSE(fs::exists(fs::path(db.string() + "-wal")));

    int calls = 0;
    auto watch = desktop::watch_files({db, fs::path(db.string() + "-wal")}, [&calls] { ++calls; });
    ASSERT_EQ(sqlite3_open(db.c_str(), &con), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(con, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(spin_until([&] { return calls > 0; }));

    // Still watching after the first call.
    int const before = calls;
    ASSERT_EQ(sqlite3_exec(con, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(spin_until([&] { return calls > before; }));
    sqlite3_close(con);

    auto const plain = tmp.path / "plain.json";
    int plain_calls = 0;
    auto other = desktop::watch_files({plain}, [&plain_calls] { ++plain_calls; });
    std::ofstream(plain) << "{}";
    EXPECT_TRUE(spin_until([&] { return plain_calls > 0; }));
}
