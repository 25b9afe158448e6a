/*
 * Tests a facility that loads JSON files into one in-memory store per file and serves them to
 * pages through store_* commands on a bridge. The Fixture wires the facility to a real bridge,
 * permission table, two-thread worker pool and event hub, and records every script sent to the
 * pages so change announcements can be read back. Most tests drive the facility only through
 * Fixture::call, as a page would. Writes to disk happen later on the workers, so tests either poll
 * with eventually() or read the store's write counter through Fixture::store.
 */
#include "services/store.h"

#include "app/context.h"
#include "app/events.h"
#include "core/logging.h"
#include "core/worker_pool.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using bridge::json;
using namespace std::chrono_literals;

namespace {

// Polls until the condition holds; false after a deadline far beyond any timer here.
bool eventually(std::function<bool()> const& condition) {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is checked before any sleep, so one that already holds returns at once;
    // otherwise it is checked again every 2 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// settings_page is the default caller of Fixture::call; main_page is used to show that a second
// page reaches the same store.
bridge::Caller const main_page{"main", "lark-gate://localhost/index.html", true};
bridge::Caller const settings_page{"settings", "lark-gate://localhost/settings.html", true};

// The facility behind a real bridge and permission table, with its own workers and event hub.
struct Fixture {
    // Members are destroyed in reverse order, so the temporary folder is removed only after every
    // later member, the facility included, is gone.
    TempDir temp;
    // Supplies the permission table the bridge checks each command against.
    app::Context context = app::generated_context();
    core::WorkerPool workers{2}; // before everything holding a timer on it
    bridge::Bridge b;
    app::EventHub events;
    services::StoreFacility f;
    // Guards scripts, since the page link can be called from worker threads while a test reads the
    // list.
    std::mutex scripts_lock;
    std::vector<std::string> scripts; // what reached the pages

    Fixture() {
        f.set_data_dir(temp.path);
        f.attach(&workers, &events, &b.app_resources());
        b.set_permissions(&context.permissions);
        // The first function keeps every script whatever page it names; the second runs each
        // posted task at once on the calling thread, so a script is in the list by the time its
        // task returns.
        b.set_page_link({[this](std::string const&, std::string const& s) {
                             std::lock_guard lock(scripts_lock);
                             scripts.push_back(s);
                         },
                         [](std::function<void()> task) { task(); }});
        // The store_* commands exist on the bridge only once the facility has registered them
        // here; before that every dispatch would be refused.
        app::Commands commands(b, workers);
        f.register_commands(commands);
    }

    // The answer, or {"error": text}.
    json call(std::string const& cmd, json args, bridge::Caller const& caller = settings_page) {
        // Held by a shared pointer so the reply callback owns the promise on its own, apart from
        // this frame.
        auto answer = std::make_shared<std::promise<json>>();
        auto got = answer->get_future();
        bridge::Reply reply([answer](bool ok, json v) {
            // A refused command is turned into {"error": text}, so tests can compare success and
            // refusal as plain JSON values.
            answer->set_value(ok ? std::move(v) : json{{"error", v}});
        });
        b.dispatch(bridge::Call{cmd, std::move(args), caller, {}}, reply);
        // A reply that does not arrive within 10 s fails the test and names the command.
        EXPECT_EQ(got.wait_for(10s), std::future_status::ready) << cmd;
        return got.get();
    }

    // Answers the resource id from store_load; a non-numeric answer fails the test and yields 0.
    std::uint32_t load(std::string const& path, json options = json::object()) {
        options["path"] = path;
        auto rid = call("store_load", std::move(options));
        EXPECT_TRUE(rid.is_number_unsigned()) << rid.dump();
        return rid.is_number_unsigned() ? rid.get<std::uint32_t>() : 0;
    }

    // Looks the id up in the bridge's app resource table to reach the Store object, whose counters
    // such as writes() the tests read directly.
    std::shared_ptr<services::Store> store(std::uint32_t rid) {
        return *b.app_resources().get<services::Store>(rid);
    }

    // The payloads of the "store://change" events delivered so far, as a page would see them.
    std::vector<json> changes() {
        std::lock_guard lock(scripts_lock);
        std::vector<json> out;
        for (auto const& s : scripts) {
            // Each script is taken to carry the event packet as the text between its first ", "
            // and its last ");".
            auto const start = s.find(", ") + 2;
            auto packet = json::parse(s.substr(start, s.rfind(");") - start));
            out.push_back(packet["message"]["payload"]);
        }
        // Emptied after reading, so each call returns only the changes announced since the
        // previous call.
        scripts.clear();
        return out;
    }
};

// Calls the facility directly with its own resource table, without a bridge. Only a readable JSON
// object gives entries; a missing, non-object, broken, oversized, too deeply nested or non-UTF-8
// file gives an empty store.
TEST(Store, LoadsOncePerPathAndReadsFromMemory) {
    TempDir temp;
    fs::path const& dir = temp.path;
    services::StoreFacility f;
    f.set_data_dir(dir);
    bridge::ResourceTable table;
    struct Case {
        std::string file, content;
        bridge::json key_value; // what "k" reads as: [value, exists]
    } const cases[] = {
        {"missing.json", "", bridge::json::array({nullptr, false})},
        {"object.json", R"({"k": true, "other": [1]})", bridge::json::array({true, true})},
        {"array.json", "[1, 2]", bridge::json::array({nullptr, false})},
        {"broken.json", R"({"k": tr)", bridge::json::array({nullptr, false})},
        {"null.json", R"({"k": null})", bridge::json::array({nullptr, true})},
        {"huge.json", R"({"k": true, "pad": ")" + std::string(services::store_size_limit, 'x') + "\"}",
         bridge::json::array({nullptr, false})},
        {"deep.json", R"({"k": true, "d": )" + std::string(600, '[') + std::string(600, ']') + "}",
         bridge::json::array({nullptr, false})},
        {"bad-utf8.json", "{\"k\": \"\xff\"}", bridge::json::array({nullptr, false})},
    };
    for (auto const& c : cases) {
        // An empty content means the file is not created, which is how the missing case is set up.
        if (!c.content.empty())
            std::ofstream(dir / c.file) << c.content;
        auto rid = f.load(table, c.file);
        ASSERT_TRUE(rid) << c.file;
        // The absolute form, the relative form and a form through "sub/.." all resolve to the same
        // file and so to the same resource id.
        EXPECT_EQ(f.load(table, (dir / c.file).string()), rid) << "the same file is one store";
        EXPECT_EQ(f.load(table, "sub/../" + c.file), rid) << "the same file is one store";
        // get answers a pair of value and presence, which separates a stored null from a missing
        // key.
        auto [value, exists] = (*table.get<services::Store>(*rid))->get("k");
        EXPECT_EQ(bridge::json::array({value, exists}), c.key_value) << c.file;
    }
    // Loading a missing file must not create it; only a later change or save writes.
    EXPECT_FALSE(fs::exists(dir / "missing.json")) << "loading writes nothing";
    // Loaded once: a later change on disk is not read again.
    std::ofstream(dir / "object.json") << R"({"k": false})";
    // The second load returns the existing store, so the in-memory true survives the false written
    // to disk.
    auto rid = f.load(table, "object.json");
    EXPECT_EQ((*table.get<services::Store>(*rid))->get("k").first, true);
}

TEST(Store, ManyKeysLoadInFull) {
    // Insertion-ordered objects built key by key take quadratic time: this would hang for minutes.
    TempDir temp;
    std::string text = "{";
    // Builds {"k0":0,"k1":1,...,"k99999":99999}: the first key has no leading comma.
    for (int i = 0; i < 100000; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    std::ofstream(temp.path / "big.json") << text << "}";
    services::StoreFacility f;
    f.set_data_dir(temp.path);
    bridge::ResourceTable table;
    auto store = *table.get<services::Store>(*f.load(table, "big.json"));
    EXPECT_EQ(store->length(), 100000u);
    EXPECT_EQ(store->get("k99999").first, 99999);
}

// Saved files use two-space indentation, keep keys in insertion order, write empty containers
// inline, keep non-ASCII text as is and escape quotes and newlines.
TEST(Store, FileLayout) {
    struct Case {
        char const* name;
        json entries;
        std::string file;
    } const cases[] = {
        {"empty", json::object(), "{}"},
        {"flat",
         {{"launchAtLogin", true}, {"contentProtected", false}},
         "{\n  \"launchAtLogin\": true,\n  \"contentProtected\": false\n}"},
        {"nested",
         {{"list", {1, {{"a", nullptr}, {"b", json::array({2.5, "x"})}}}},
          {"empties", {{"array", json::array()}, {"object", json::object()}}},
          {"text", "é\"\n"}},
         "{\n"
         "  \"list\": [\n"
         "    1,\n"
         "    {\n"
         "      \"a\": null,\n"
         "      \"b\": [\n"
         "        2.5,\n"
         "        \"x\"\n"
         "      ]\n"
         "    }\n"
         "  ],\n"
         "  \"empties\": {\n"
         "    \"array\": [],\n"
         "    \"object\": {}\n"
         "  },\n"
         "  \"text\": \"é\\\"\\n\"\n"
         "}"},
    };
    for (auto const& c : cases) {
        Fixture fx;
        // The store lives in a subfolder that does not yet exist, so the save below must create
        // it.
        auto rid = fx.load("prefs/settings.json");
        for (auto const& [key, value] : c.entries.items())
            fx.call("store_set", {{"rid", rid}, {"key", key}, {"value", value}});
        // A successful store_save answers null.
        EXPECT_EQ(fx.call("store_save", {{"rid", rid}}), nullptr) << c.name;
        EXPECT_EQ(read_file(fx.temp.path / "prefs" / "settings.json"), c.file) << c.name;
        // And it reads back as it was.
        EXPECT_EQ(fx.call("store_reload", {{"rid", rid}}), nullptr) << c.name;
        EXPECT_EQ(fx.call("store_entries", {{"rid", rid}}).size(), c.entries.size()) << c.name;
    }
    // A value that is not valid UTF-8 cannot be written as JSON, so serialization reports an error
    // with this fixed prefix.
    auto bad = services::serialize_store({{"k", "\xff"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to serialize store. ")) << bad.error();
}

// A file that cannot be read as a store is kept aside, so the next change loses none of its bytes.
TEST(Store, UnusableFileIsKeptAsideAndTheNextChangeStartsAFreshOne) {
    struct Case {
        char const* name;
        std::optional<std::string> content;
    } const cases[] = {
        {"missing", std::nullopt},
        {"array", "[1, 2]"},
        {"broken", R"({"launchAtLogin": true, "fallbackApplication": "Firefox", )"},
        {"not an object", "\"launchAtLogin\""},
        {"too deep", std::string(600, '[') + std::string(600, ']')},
    };
    // A fresh fixture per case, so aside files and warnings of one case cannot leak into the next.
    for (auto const& c : cases) {
        Fixture fx;
        auto const file = fx.temp.path / "settings.json";
        if (c.content)
            std::ofstream(file) << *c.content;
        std::vector<std::string> warnings;
        // Warnings are collected only around the load, where setting a file aside is reported.
        core::logging::install([&](core::logging::Record const& r) {
            if (r.level == core::logging::Level::Warn)
                warnings.emplace_back(r.message);
        });
        auto rid = fx.load("settings.json");
        core::logging::uninstall();
        // An unusable file yields an empty store, just like a missing one.
        EXPECT_EQ(fx.call("store_length", {{"rid", rid}}), 0) << c.name;
        fx.call("store_set", {{"rid", rid}, {"key", "contentProtected"}, {"value", false}});
        std::string const expected = "{\n  \"contentProtected\": false\n}";
        // The automatic write runs later on the workers, so the file is polled until it holds only
        // the new entry.
        EXPECT_TRUE(eventually([&] { return read_file(file) == expected; }))
            << c.name << ": " << read_file(file);
        std::vector<fs::path> aside;
        for (auto const& entry : fs::directory_iterator(fx.temp.path))
            if (entry.path().filename().string().starts_with("settings.json.broken-"))
                aside.push_back(entry.path());
        // Each unusable file is set aside exactly once and warned about once; a missing file gives
        // neither.
        EXPECT_EQ(aside.size(), c.content ? 1u : 0u) << c.name;
        EXPECT_EQ(warnings.size(), c.content ? 1u : 0u) << c.name;
        if (c.content && aside.size() == 1) {
            EXPECT_EQ(read_file(aside[0]), *c.content) << c.name;
            // The warning names the aside file, so a user can find the bytes that were kept.
            EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos) << warnings[0];
        }
    }
}

// Steady changes, each within the wait of the one before, still reach the disk while they go on.
TEST(Store, SteadyChangesAreWrittenWithinTheLongestWait) {
    Fixture fx;
    auto rid = fx.load("settings.json");
    auto store = fx.store(rid);
    auto const started = std::chrono::steady_clock::now();
    int n = 0;
    // Sets a new value every 30 ms for two and a half times the longest wait. If writing waited
    // for the changes to stop, none would happen during the loop; writing at least once per
    // longest wait gives two, at about one and two times that wait.
    while (std::chrono::steady_clock::now() - started < services::store_longest_wait * 5 / 2) {
        fx.call("store_set", {{"rid", rid}, {"key", "n"}, {"value", ++n}});
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_GE(store->writes(), 2u) << "written only when the changes stop";
}

TEST(Store, PathsOutsideTheProgramsFoldersAreRefused) {
    Fixture fx;
    fs::create_directories(fx.temp.path / "outside");
    // The data folder is moved to own after the fixture is built; escape is a link inside it
    // pointing to the sibling folder outside.
    fx.f.set_data_dir(fx.temp.path / "own");
    fs::create_directories(fx.temp.path / "own");
    fs::create_directory_symlink(fx.temp.path / "outside", fx.temp.path / "own" / "escape");
    for (std::string const& path :
         {std::string("/etc/passwd"), std::string("../settings.json"),
          (fx.temp.path / "outside" / "x.json").string(), std::string("escape/x.json")}) {
        auto answer = fx.call("store_load", {{"path", path}});
        ASSERT_TRUE(answer.contains("error")) << path << ": " << answer.dump();
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with("cannot load the store: the path "))
            << answer.dump();
    }
    // The refused loads wrote nothing into the outside folder.
    EXPECT_TRUE(fs::is_empty(fx.temp.path / "outside"));
    // A relative path into a new subfolder and an absolute path inside own are both accepted.
    EXPECT_TRUE(fx.call("store_load", {{"path", "sub/settings.json"}}).is_number_unsigned());
    EXPECT_TRUE(
        fx.call("store_load", {{"path", (fx.temp.path / "own" / "b.json").string()}}).is_number_unsigned());
}

TEST(Store, EntryCommands) {
    Fixture fx;
    auto rid = fx.load("settings.json");
    auto call = [&](char const* cmd, json args = json::object()) {
        args["rid"] = rid;
        return fx.call(cmd, std::move(args));
    };
    EXPECT_EQ(call("store_set", {{"key", "a"}, {"value", nullptr}}), nullptr);
    EXPECT_EQ(call("store_get", {{"key", "a"}}), json::array({nullptr, true})) << "a stored null exists";
    EXPECT_EQ(call("store_has", {{"key", "a"}}), true);
    call("store_set", {{"key", "b"}, {"value", {{"x", json::array({1})}}}});
    // Replacing a's value keeps a in its first place, as store_keys shows below.
    call("store_set", {{"key", "a"}, {"value", 2}});
    EXPECT_EQ(call("store_get", {{"key", "b"}}), json::array({{{"x", json::array({1})}}, true}));
    EXPECT_EQ(call("store_length"), 2);
    EXPECT_EQ(call("store_keys"), json::array({"a", "b"}));
    EXPECT_EQ(call("store_values"), json::array({2, {{"x", json::array({1})}}}));
    EXPECT_EQ(call("store_entries"),
              json::array({json::array({"a", 2}), json::array({"b", {{"x", json::array({1})}}})}));

    // store_delete answers whether the key was there, so the second delete answers false.
    EXPECT_EQ(call("store_delete", {{"key", "a"}}), true);
    EXPECT_EQ(call("store_delete", {{"key", "a"}}), false);
    EXPECT_EQ(call("store_get", {{"key", "a"}}), json::array({nullptr, false}));
    EXPECT_EQ(call("store_has", {{"key", "a"}}), false);
    // A store_set without value is refused before it touches the store.
    EXPECT_EQ(call("store_set", {{"key", "a"}}),
              json({{"error", "command store_set missing required key value"}}));
    EXPECT_EQ(call("store_has", {{"key", "a"}}), false) << "a refused call changes nothing";

    EXPECT_EQ(call("store_clear"), nullptr);
    EXPECT_EQ(call("store_length"), 0);
    call("store_set", {{"key", "c"}, {"value", 1}});
    // With no defaults given at load, reset leaves the store as empty as clear does.
    EXPECT_EQ(call("store_reset"), nullptr);
    EXPECT_EQ(call("store_keys"), json::array()) << "no defaults: a reset empties the store";
}

TEST(Store, BurstOfChangesIsWrittenOnceAfterTheLast) {
    Fixture fx;
    auto rid = fx.load("settings.json");
    auto store = fx.store(rid);
    auto longest_gap = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    // Five changes about 20 ms apart; the longest real gap between them is recorded for the check
    // at the end.
    for (int i = 1; i <= 5; ++i) {
        if (i > 1)
            std::this_thread::sleep_for(20ms);
        auto const now = std::chrono::steady_clock::now();
        longest_gap = std::max(longest_gap, now - last);
        last = now;
        fx.call("store_set", {{"rid", rid}, {"key", "n"}, {"value", i}});
    }
    ASSERT_TRUE(eventually([&] { return store->writes() > 0; }));
    // The write happens no earlier than 100 ms after the last change, and holds that last value.
    EXPECT_GE(std::chrono::steady_clock::now() - last, 100ms) << "never before the wait is over";
    EXPECT_EQ(read_file(fx.temp.path / "settings.json"), "{\n  \"n\": 5\n}");
    std::this_thread::sleep_for(300ms);
    // If any gap reached 100 ms, a write could legitimately have happened between changes, so the
    // single-write check would not hold.
    if (longest_gap >= 100ms)
        GTEST_SKIP() << "the machine was too slow to keep the changes within 100 ms of each other";
    EXPECT_EQ(store->writes(), 1u);
}

TEST(Store, ExitWritesEveryLoadedStoreIncludingAPendingChange) {
    Fixture fx;
    auto changed = fx.load("settings.json");
    auto untouched = fx.load("other.json");
    // A folder where the file should be makes writing this store fail.
    fs::create_directories(fx.temp.path / "blocked.json"); // a folder where the file should be
    auto blocked = fx.load("blocked.json");
    auto const set_at = std::chrono::steady_clock::now();
    fx.call("store_set", {{"rid", changed}, {"key", "contentProtected"}, {"value", false}});
    fx.call("store_set", {{"rid", blocked}, {"key", "k"}, {"value", 1}});

    std::vector<std::string> logged;
    core::logging::install([&](core::logging::Record const& r) {
        if (r.level == core::logging::Level::Error)
            logged.emplace_back(r.message);
    });
    // Writes every loaded store at once: untouched ones as {} and the changed one with its pending
    // value, and logs one error for the blocked one.
    fx.f.save_all();
    auto const exit_after = std::chrono::steady_clock::now() - set_at;
    core::logging::uninstall();

    EXPECT_EQ(read_file(fx.temp.path / "settings.json"), "{\n  \"contentProtected\": false\n}");
    EXPECT_EQ(read_file(fx.temp.path / "other.json"), "{}");
    ASSERT_EQ(logged.size(), 1u);
    auto const prefix = "failed to save store " + (fx.temp.path / "blocked.json").string() + " with error ";
    EXPECT_TRUE(logged[0].starts_with(prefix) && logged[0].size() > prefix.size()) << logged[0];
    std::this_thread::sleep_for(300ms);
    // Nothing was pending for the untouched store, so no second write follows the exit write.
    EXPECT_EQ(fx.store(untouched)->writes(), 1u);
    // Only when the exit write came within 100 ms of the change was the automatic write still
    // pending and replaced by it.
    if (exit_after < 100ms) {
        EXPECT_EQ(fx.store(changed)->writes(), 1u) << "the exit write takes over the pending one";
    }
}

// Closing a store writes its pending change; when that fails, nobody is left to ask, so the log
// says so.
TEST(Store, APendingWriteThatFailsAtCloseIsLogged) {
    Fixture fx;
    fs::create_directories(fx.temp.path / "blocked.json"); // a folder where the file should be
    // A 60 s wait keeps the change pending until the close below.
    auto const rid = fx.load("blocked.json", {{"autoSave", 60000}});
    auto const store = fx.store(rid);
    fx.call("store_set", {{"rid", rid}, {"key", "k"}, {"value", 1}});

    std::vector<std::string> logged;
    core::logging::install([&](core::logging::Record const& r) {
        if (r.level <= core::logging::Level::Warn)
            logged.emplace_back(r.message);
    });
    // Closing through the bridge as the settings page ends the store and attempts its pending
    // write.
    ASSERT_TRUE(fx.b.close_resource("settings", rid));
    core::logging::uninstall();

    EXPECT_TRUE(store->closed());
    // The failed write is not counted.
    EXPECT_EQ(store->writes(), 0u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("cannot write " + (fx.temp.path / "blocked.json").string()))
        << logged[0];
}

TEST(Store, EveryPageGetsTheSameStoreAndMemoryWinsOverHandEdits) {
    Fixture fx;
    auto const file = fx.temp.path / "settings.json";
    std::ofstream(file) << R"({"launchAtLogin": true})";
    auto rid = fx.load("settings.json");
    EXPECT_EQ(fx.call("store_load", {{"path", "settings.json"}}, main_page), rid);
    EXPECT_EQ(fx.call("store_load", {{"path", file.string()}}, main_page), rid);
    // store_get_store finds a loaded store by path for any page, and answers null for a path never
    // loaded instead of loading it.
    EXPECT_EQ(fx.call("store_get_store", {{"path", "settings.json"}}, main_page), rid);
    EXPECT_EQ(fx.call("store_get_store", {{"path", "unknown.json"}}), nullptr);

    fx.call("store_set", {{"rid", rid}, {"key", "contentProtected"}, {"value", true}});
    // Waits until the change has been written, then edits the file by hand behind the store's
    // back.
    ASSERT_TRUE(eventually([&] { return fx.store(rid)->writes() == 1; }));
    std::ofstream(file) << R"({"launchAtLogin": false, "edited": 1})";
    // The Settings window closes and opens again.
    EXPECT_EQ(fx.load("settings.json"), rid);
    // Loading again returns the same store with its in-memory values; the hand edit is not read.
    EXPECT_EQ(fx.call("store_get", {{"rid", rid}, {"key", "launchAtLogin"}}), json::array({true, true}));
    EXPECT_EQ(fx.call("store_get", {{"rid", rid}, {"key", "edited"}}), json::array({nullptr, false}));
    // The save writes memory over the hand edit, dropping its added key.
    fx.f.save_all();
    EXPECT_EQ(read_file(file), "{\n  \"launchAtLogin\": true,\n  \"contentProtected\": true\n}");
}

TEST(Store, UnknownHandleIsRefused) {
    Fixture fx;
    // The real store exists under another id, so 4711 is refused because it was never issued, not
    // because no store exists.
    fx.load("settings.json"); // a real store exists, under another id
    for (char const* cmd :
         {"store_get", "store_set", "store_save", "store_has", "store_delete", "store_clear", "store_reset",
          "store_keys", "store_values", "store_entries", "store_length", "store_reload"})
        EXPECT_EQ(fx.call(cmd, {{"rid", 4711}, {"key", "k"}, {"value", 1}}),
                  json({{"error", "The resource id 4711 is invalid."}}))
            << cmd;
    // No refused command wrote the real store's file.
    EXPECT_FALSE(fs::exists(fx.temp.path / "settings.json"));
}

TEST(Store, ChangesAreAnnounced) {
    Fixture fx;
    auto channel = std::make_shared<bridge::Channel>(fx.b, "main", 7);
    fx.events.listen("store://change", std::nullopt, channel);
    auto const file = fx.temp.path / "settings.json";
    std::ofstream(file) << R"({"kept": 1, "edited": 1, "dropped": 1})";
    auto rid = fx.load("settings.json");
    auto call = [&](char const* cmd, json args = json::object()) {
        args["rid"] = rid;
        return fx.call(cmd, std::move(args));
    };
    auto change = [&](char const* key, json value, bool exists) {
        return json{
            {"path", file.string()}, {"resourceId", rid}, {"key", key}, {"value", value}, {"exists", exists}};
    };
    call("store_set", {{"key", "k"}, {"value", {{"x", 1}}}});
    call("store_delete", {{"key", "k"}});
    // A delete of an absent key changes nothing and so sends nothing.
    call("store_delete", {{"key", "k"}}); // nothing changes, nothing is announced
    auto got = fx.changes();
    ASSERT_EQ(got.size(), 2u);
    // Member order matters too: compare the texts.
    EXPECT_EQ(got[0].dump(), change("k", {{"x", 1}}, true).dump());
    EXPECT_EQ(got[1].dump(), change("k", nullptr, false).dump());

    // Entries have no defined order; neither have these announcements.
    auto sorted = [](std::vector<json> v) {
        std::ranges::sort(v, {}, [](json const& j) { return j.dump(); });
        return v;
    };
    std::ofstream(file) << R"({"kept": 1, "edited": 2, "new": 3})";
    // A reload announces only keys whose value differs: edited and new are set, dropped is
    // removed, kept is not mentioned.
    EXPECT_EQ(call("store_reload"), nullptr);
    EXPECT_EQ(sorted(fx.changes()),
              sorted({change("edited", 2, true), change("new", 3, true), change("dropped", nullptr, false)}));
    // Clearing announces each remaining key as removed.
    call("store_clear");
    EXPECT_EQ(sorted(fx.changes()), sorted({change("kept", nullptr, false), change("edited", nullptr, false),
                                            change("new", nullptr, false)}));
}

TEST(Store, LoadOptionsAndReload) {
    Fixture fx;
    auto const file = fx.temp.path / "manual.json";
    std::ofstream(file) << R"({"k": "on disk"})";

    // autoSave false turns off automatic writing and createNew true ignores the existing file, so
    // the store starts empty.
    auto fresh = fx.load("manual.json", {{"autoSave", false}, {"createNew", true}, {"serializer", "json"}});
    auto store = fx.store(fresh);
    EXPECT_EQ(fx.call("store_get", {{"rid", fresh}, {"key", "k"}}), json::array({nullptr, false}));
    fx.call("store_set", {{"rid", fresh}, {"key", "mine"}, {"value", 1}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(store->writes(), 0u) << "no automatic writing";
    EXPECT_EQ(read_file(file), R"({"k": "on disk"})");
    // Options count only at the first load.
    EXPECT_EQ(fx.load("manual.json", {{"createNew", false}}), fresh);

    // A broken file is not taken over by a reload: the entries stay and the reason is answered.
    std::ofstream(file) << "{";
    // The reload of a broken file is refused with a reason and leaves the entries as they were.
    auto refused = fx.call("store_reload", {{"rid", fresh}});
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(fx.call("store_keys", {{"rid", fresh}}), json::array({"mine"}));
    std::ofstream(file) << R"({"k": "edited"})";
    EXPECT_EQ(fx.call("store_reload", {{"rid", fresh}}), nullptr);
    EXPECT_EQ(fx.call("store_entries", {{"rid", fresh}}), json::array({json::array({"k", "edited"})}));

    // autoSave 0 writes with no wait; the write still runs on the workers, so the file is polled.
    auto quick = fx.load("quick.json", {{"autoSave", 0}});
    fx.call("store_set", {{"rid", quick}, {"key", "k"}, {"value", 1}});
    EXPECT_TRUE(eventually([&] { return fs::exists(fx.temp.path / "quick.json"); }));

    struct Refusal {
        json options;
        std::string error;
    } const refusals[] = {
        {{{"autoSave", "soon"}},
         "invalid args `autoSave` for command `store_load`: invalid type: string \"soon\", expected "
         "milliseconds "
         "(u32) or a boolean"},
        {{{"deserializer", "yaml"}},
         "invalid args `deserializer` for command `store_load`: unknown format `yaml`, stores are JSON only"},
        {{{"createNew", 1}},
         "invalid args `createNew` for command `store_load`: invalid type: integer `1`, expected "
         "a boolean"},
        {json::object(), "command store_load missing required key path"},
    };
    for (auto const& r : refusals) {
        auto args = r.options;
        // Every refusal but the last gets a path, so it is refused for its option; the empty one
        // tests the missing path itself.
        if (!args.empty())
            args["path"] = "refused.json";
        EXPECT_EQ(fx.call("store_load", args), json({{"error", r.error}})) << r.options.dump();
    }
    // None of the refused loads left a store behind under that path.
    EXPECT_EQ(fx.call("store_get_store", {{"path", "refused.json"}}), nullptr);
}

} // namespace
