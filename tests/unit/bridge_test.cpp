/*
 * Tests the bridge that carries page messages to registered commands. It covers JSON message
 * reading, argument decoding, the generated permission table, per-page and application resource
 * tables, channels that stream values back to a page, and the rule that only the first answer to a
 * call counts. Fixture builds a Bridge over the real permissions, registers the installed-apps
 * command and three small commands defined here, and replaces the page link with two recorders.
 * The first records each evaluated script with its window label; the second queues posted tasks.
 * call sends one message and expects exactly one answer. The channel tests run the queued tasks
 * before reading scripts.
 */
#include "app/context.h"
#include "bridge/bridge.h"
#include "commands/installed_apps.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace {

using bridge::json;

// One reply outcome: value is the result on success and the error text on failure.
struct Answer {
    bool ok;
    json value;
};

// reply() captures this, so the Recorder must outlive every copy of the Reply; answers are
// appended in the order the replies fire.
struct Recorder {
    std::vector<Answer> answers;
    bridge::Reply reply() {
        return bridge::Reply([this](bool ok, json v) { answers.push_back({ok, std::move(v)}); });
    }
};

// Each caller gives a window label, a page URL and a flag; the flag is false only for the https
// page. The label "other" has no entry in the permission table.
bridge::Caller const main_page{"main", "lark-gate://localhost/index.html", true};
bridge::Caller const settings_page{"settings", "lark-gate://localhost/settings.html", true};
bridge::Caller const foreign_page{"main", "https://example.com/", false};
bridge::Caller const unknown_window{"other", "lark-gate://localhost/index.html", true};

// A bridge over the real permission table, with a few facility commands.
struct Fixture {
    // Declared before b, so it is destroyed after the bridge that holds a pointer to its
    // permission table.
    app::Context context = app::generated_context();
    bridge::Bridge b;
    std::vector<std::pair<std::string, std::string>> scripts; // (label, script)
    std::vector<std::function<void()>> posted;
    // One worker thread for commands registered through app::Commands.
    core::WorkerPool workers{1};

    Fixture() {
        b.set_permissions(&context.permissions);
        {
            app::Commands commands(b, workers);
            commands::register_installed_apps_command(commands);
        }
        b.set_page_link({[this](std::string const& l, std::string const& s) { scripts.emplace_back(l, s); },
                         [this](std::function<void()> t) { posted.push_back(std::move(t)); }});
        // Resolves with null once label decodes as a string; extra keys such as "extra" are
        // ignored.
        b.register_command("window_show", [](bridge::Call const& c, bridge::Reply const& r) {
            bridge::Args args(c.command, c.args);
            auto label = args.required<std::string>("label");
            label ? r.resolve(nullptr) : r.reject(label.error());
        });
        b.register_command("window_close",
                           [](bridge::Call const&, bridge::Reply const& r) { r.resolve(nullptr); });
        // Echoes the scope of each grant that let the call through, with null for a grant without
        // a scope.
        b.register_command("shell_execute", [](bridge::Call const& c, bridge::Reply const& r) {
            json scopes = json::array();
            for (auto const* g : c.grants)
                scopes.push_back(g->scope ? json(*g->scope) : json(nullptr));
            r.resolve(scopes);
        });
    }

    // Fails the test unless exactly one answer came back; with none, it returns a failed null
    // answer so the case checks still run.
    Answer call(std::string const& message, bridge::Caller const& caller) {
        Recorder rec;
        b.handle_message(message, caller, rec.reply());
        EXPECT_EQ(rec.answers.size(), 1u) << message;
        return rec.answers.empty() ? Answer{false, nullptr} : rec.answers[0];
    }

    void run_posted() {
        // Moving the queue out first means a task that posts another leaves it for the next call,
        // and the loop never walks a vector that is growing.
        auto tasks = std::move(posted);
        for (auto& t : tasks)
            t();
    }
};

TEST(Bridge, AnswersAndTexts) {
    Fixture f;
    // Built from the real function, so the expected list matches whatever the machine has
    // installed.
    auto installed = json::array();
    for (auto const& a : commands::get_installed_apps())
        installed.push_back(commands::to_json(a));
    // The cases show the order of checks. An unknown name is reported as not found even from the
    // foreign page, so lookup comes before the ACL. window_close is registered but refused by the
    // ACL. Argument errors from settings show that window_show is allowed there. Names must match
    // exactly, including case and a trailing blank.
    struct Case {
        std::string message;
        bridge::Caller caller;
        bool ok;
        json value;
    } const cases[] = {
        {R"({"cmd":"window_show","args":{"label":"main","extra":1}})", main_page, true, nullptr},
        {R"({"cmd":"window_show","args":{}})", main_page, false,
         "command window_show missing required key label"},
        {R"({"cmd":"window_show","args":{"label":5}})", main_page, false,
         "invalid args `label` for command `window_show`: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"window_show"})", settings_page, false, "command window_show missing required key label"},
        {R"({"cmd":"window_close","args":{"label":"main"}})", main_page, false,
         "Command window_close not allowed by ACL"},
        {R"({"cmd":"window_show","args":{"label":"main"}})", foreign_page, false,
         "Command window_show not allowed by ACL"},
        {R"({"cmd":"window_show","args":{"label":"main"}})", unknown_window, false,
         "Command window_show not allowed by ACL"},
        {R"({"cmd":"nope","args":{}})", main_page, false, "Command nope not found"},
        {R"({"cmd":"nope","args":{}})", foreign_page, false, "Command nope not found"},
        {R"({"cmd":"get_installed_apps"})", settings_page, true, installed},
        {R"({"cmd":"get_installed_apps"})", unknown_window, true, installed},
        {R"({"cmd":"get_installed_apps"})", foreign_page, false,
         "Command get_installed_apps not allowed by ACL"},
        {R"({"cmd":"Get_Installed_Apps"})", main_page, false, "Command Get_Installed_Apps not found"},
        {R"({"cmd":"get_installed_apps "})", main_page, false, "Command get_installed_apps  not found"},
        {R"([1,2])", main_page, false, "invalid message: expected an object with a `cmd` text"},
        {R"({"cmd":7})", main_page, false, "invalid message: expected an object with a `cmd` text"},
    };
    for (auto const& c : cases) {
        auto a = f.call(c.message, c.caller);
        EXPECT_EQ(a.ok, c.ok) << c.message;
        EXPECT_EQ(a.value, c.value) << c.message;
    }
}

TEST(Bridge, AMessageThatCannotBeReadSaysWhy) {
    Fixture f;
    // Puts depth opening brackets and then depth closing brackets as the value of "deep".
    auto nested = [](std::size_t depth) {
        return R"({"cmd":"window_show","args":{"label":"main","deep":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    // With the message object and its args object adding two levels, 254 brackets reach 256 levels
    // and are accepted, while 255 reach 257 and are refused. The 200000 case gets the same refusal
    // text.
    struct Case {
        std::string message;
        std::string error; // empty: answered by the command
    } const cases[] = {
        {"not json",
         "invalid message: not JSON: parse error at line 1, column 2: syntax error while parsing value - "
         "invalid literal; last read: 'no'"},
        {R"({"cmd":"window_show","args":{"label":"\ud800"}})",
         "invalid message: not JSON: parse error at line 1, column 45: syntax error while parsing value - "
         "invalid "
         "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
        {R"({"cmd":"window_show","args":{"label":"main","n":1e400}})",
         "invalid message: number overflow parsing '1e400'"},
        {nested(254), ""}, // with the message and its arguments, 256 levels
        {nested(255), "invalid message: values nest deeper than 256 levels"},
        {nested(200000), "invalid message: values nest deeper than 256 levels"},
    };
    for (auto const& c : cases) {
        auto const a = f.call(c.message, main_page);
        // An empty error means the command answered, so only ok is checked.
        EXPECT_EQ(a.ok, c.error.empty()) << c.message.substr(0, 60);
        if (!c.error.empty()) {
            EXPECT_EQ(a.value, c.error) << c.message.substr(0, 60);
        }
    }
}

// 70000 is above 65535, so it fails u16 but decodes as u32. -1 fails both unsigned types. The
// string "13" is not turned into a number, and 1.5 decodes as none of the three.
TEST(Bridge, DecodingTextsNameTheCheckedType) {
    struct Case {
        json value;
        std::string u16, u32, text; // empty: decoded
    } const cases[] = {
        {70000, "invalid value: integer `70000`, expected u16", "",
         "invalid type: integer `70000`, expected a string"},
        {-1, "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u32",
         "invalid type: integer `-1`, expected a string"},
        {"13", "invalid type: string \"13\", expected u16", "invalid type: string \"13\", expected u32", ""},
        {1.5, "invalid type: floating point `1.5`, expected u16",
         "invalid type: floating point `1.5`, expected u32",
         "invalid type: floating point `1.5`, expected a string"},
    };
    std::string const prefix = "invalid args `directory` for command `path_resolve_directory`: ";
    for (auto const& c : cases) {
        json const args{{"directory", c.value}};
        bridge::Args a("path_resolve_directory", args);
        // Strips the prefix naming the command and key; an empty text means the value decoded.
        auto text = [&](auto r) { return r ? std::string() : r.error().substr(prefix.size()); };
        EXPECT_EQ(text(a.required<std::uint16_t>("directory")), c.u16) << c.value;
        EXPECT_EQ(text(a.required<std::uint32_t>("directory")), c.u32) << c.value;
        EXPECT_EQ(text(a.required<std::string>("directory")), c.text) << c.value;
    }
}

// A command learns which scopes let the call through: exactly those of the caller's own grants.
TEST(Bridge, ACommandGetsTheScopesOfTheGrantsThatAllowedIt) {
    Fixture f;
    auto a = f.call(R"({"cmd":"shell_execute","args":{}})", settings_page);
    ASSERT_TRUE(a.ok);
    json expected = json::array();
    // The expected scopes come from the same permission check for the settings window with a local
    // origin, in the same order.
    for (auto const* g : bridge::check_permission(f.context.permissions, "shell_execute",
                                                  {"settings", "settings", bridge::Origin::Local, ""}))
        expected.push_back(g->scope ? json(*g->scope) : json(nullptr));
    EXPECT_EQ(a.value, expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_FALSE(expected[0].is_null()) << "shell_execute without a scope would run nothing";
}

// For every command in the table: main gets everything except rules export and import, settings
// everything except clipboard_read_text, and picker everything except both groups. An unknown
// window or a remote origin gets nothing.
TEST(Permissions, TheTableGrantsExactlyTheListedCommandsToTheirWindows) {
    auto const context = app::generated_context();
    auto const& table = context.permissions;
    EXPECT_TRUE(table.denied.empty());
    for (auto const& [command, grants] : table.allowed) {
        // The clipboard is read on a paste on the drop zone, and nowhere else; rules files are
        // chosen in Settings only.
        bool const zone_only = command == "clipboard_read_text";
        bool const settings_only = command.starts_with("rules_export") || command.starts_with("rules_import");
        EXPECT_EQ(
            bridge::check_permission(table, command, {"main", "main", bridge::Origin::Local, ""}).empty(),
            settings_only)
            << command;
        EXPECT_EQ(
            bridge::check_permission(table, command, {"settings", "settings", bridge::Origin::Local, ""})
                .empty(),
            zone_only)
            << command << " in settings";
        EXPECT_EQ(
            bridge::check_permission(table, command, {"picker", "picker", bridge::Origin::Local, ""}).empty(),
            zone_only || settings_only)
            << command << " in picker";
        EXPECT_TRUE(
            bridge::check_permission(table, command, {"other", "other", bridge::Origin::Local, ""}).empty())
            << command;
        EXPECT_TRUE(
            bridge::check_permission(table, command, {"main", "main", bridge::Origin::Remote, "https://x/"})
                .empty())
            << command;
    }
    for (auto refused : {"window_close", "window_set_size", "shell_spawn", "shell_kill", "webview_close"})
        EXPECT_FALSE(table.allowed.contains(refused)) << refused;
    // get_installed_apps is missing from the table, yet AnswersAndTexts shows any local page may
    // call it and the foreign page may not.
    for (auto granted : {"get_installed_apps", "db_select", "shell_open", "window_set_content_protected",
                         "route_decide", "route_check_matcher", "handler_status", "handler_set_default",
                         "handler_apps", "handler_ready", "handler_show_picker", "clipboard_read_text"})
        EXPECT_EQ(table.allowed.contains(granted), std::string_view(granted) != "get_installed_apps")
            << granted;
}

// Ids are checked per page: another page's table rejects an id, and a closed id is not handed out
// again. page_closed empties the page's table, and a reference already taken stays usable but
// empty.
TEST(Resources, IdsArePerPageAndNeverReused) {
    Fixture f;
    auto& main_table = f.b.page_resources("main");
    auto& settings_table = f.b.page_resources("settings");
    auto a = main_table.add(std::make_shared<bridge::Resource>());
    auto b = main_table.add(std::make_shared<bridge::Resource>());
    EXPECT_NE(a, b);
    EXPECT_TRUE(main_table.get(a));
    // An id unknown to a table gives this exact text.
    EXPECT_EQ(settings_table.get(a).error(), "The resource id " + std::to_string(a) + " is invalid.");
    ASSERT_TRUE(main_table.close(b));
    EXPECT_FALSE(main_table.get(b));
    EXPECT_NE(main_table.add(std::make_shared<bridge::Resource>()), b);
    f.b.page_closed("main");
    EXPECT_FALSE(f.b.page_resources("main").get(a));
    // A command that took the table before its page closed still holds a live (emptied) table.
    EXPECT_FALSE(main_table.get(a));
    EXPECT_EQ(main_table.size(), 0u);
}

// A page names its own objects and the application's stores by id: one number never names two.
TEST(Resources, ClosingAStoreLeavesThePagesObjectsAlone) {
    // Records its name when closed, so the test can see which objects were closed and in what
    // order.
    struct Tracked : bridge::Resource {
        std::string name;
        std::vector<std::string>* closed;
        Tracked(std::string n, std::vector<std::string>* c) : name(std::move(n)), closed(c) {}
        void close() override { closed->push_back(name); }
    };
    Fixture f;
    std::vector<std::string> closed;
    auto& page = f.b.page_resources("main");
    auto const item = page.add(std::make_shared<Tracked>("Hide item", &closed));
    auto const store = f.b.app_resources().add(std::make_shared<Tracked>("store", &closed));
    auto const other =
        f.b.page_resources("settings").add(std::make_shared<Tracked>("settings item", &closed));
    // Ids from the two page tables and the application table never coincide.
    EXPECT_EQ(std::set({item, store, other}).size(), 3u);

    // Closing by id from main reaches the application's store but leaves main's own item open. The
    // settings page's id is invalid from main, and closing main's item then calls its close.
    ASSERT_TRUE(f.b.close_resource("main", store));
    EXPECT_EQ(closed, std::vector<std::string>{"store"});
    EXPECT_TRUE(page.get(item));
    EXPECT_EQ(f.b.close_resource("main", other).error(),
              "The resource id " + std::to_string(other) + " is invalid.");
    ASSERT_TRUE(f.b.close_resource("main", item));
    EXPECT_EQ(closed, (std::vector<std::string>{"store", "Hide item"}));
}

// A valid value is "__CHANNEL__:" followed by a decimal that fits 32 bits: 4294967295 (2^32 - 1)
// passes and 4294967296 fails. An empty id, trailing junk, another prefix or a non-string is
// refused.
TEST(Channels, ArgumentForm) {
    Fixture f;
    struct Case {
        json value;
        bool ok;
    } const cases[] = {
        {"__CHANNEL__:42", true},
        {"__CHANNEL__:4294967295", true},
        {"__CHANNEL__:4294967296", false},
        {"__CHANNEL__:", false},
        {"__CHANNEL__:12x", false},
        {"CHANNEL:1", false},
        {7, false},
    };
    for (auto const& c : cases) {
        json args = {{"handler", c.value}};
        bridge::Args a("menu_create", args);
        auto ch = f.b.channel(a, "handler", main_page);
        EXPECT_EQ(bool(ch), c.ok) << c.value.dump();
        // Only string values carry the quoted-value text; the number case only has to fail.
        if (!ch && c.value.is_string()) {
            EXPECT_EQ(ch.error(),
                      "invalid args `handler` for command `menu_create`: invalid channel value `" +
                          c.value.get<std::string>() + "`, expected a string in the `__CHANNEL__:ID` format");
        }
    }
}

// A short JSON message is pushed inline, while the 9000-character string is stored and announced
// with fetch. Raw data of 1023 bytes is inline and 1024 bytes is fetched. Every message takes the
// next index, fetched ones too. After end, the send adds no script, so there are five.
TEST(Channels, SmallMessagesArePushedInOrderLargeOnesAreFetchedOnce) {
    Fixture f;
    json args = {{"handler", "__CHANNEL__:9"}};
    auto ch = *f.b.channel(bridge::Args("x", args), "handler", main_page);
    ch->send(json("first"));
    ch->send(json(std::string(9000, 'x')));
    ch->send_raw(std::vector<std::uint8_t>(1023, 1));
    ch->send_raw(std::vector<std::uint8_t>(1024, 2));
    ch->end();
    ch->send(json("after end"));
    f.run_posted();
    ASSERT_EQ(f.scripts.size(), 5u);
    // Cuts the callback prefix and the trailing ");" to parse the packet body.
    auto packet = [&](std::size_t i) {
        auto const& s = f.scripts[i].second;
        EXPECT_EQ(f.scripts[i].first, "main");
        EXPECT_TRUE(s.starts_with("window.__LARK_GATE__.runCallback(9, "));
        auto body = s.substr(s.find(", ") + 2);
        return json::parse(body.substr(0, body.rfind(");")));
    };
    EXPECT_EQ(packet(0), (json{{"index", 0}, {"message", "first"}}));
    EXPECT_EQ(packet(1), (json{{"index", 1}, {"fetch", true}}));
    EXPECT_EQ(packet(2)["raw"].size(), 1023u);
    EXPECT_EQ(packet(3), (json{{"index", 3}, {"fetch", true}}));
    EXPECT_EQ(packet(4), (json{{"index", 4}, {"end", true}}));

    // A stored packet is fetched by channel id and index. A second fetch of the same index fails,
    // and the settings page cannot fetch main's packets.
    auto fetched = f.call(R"({"cmd":"__channel_fetch","args":{"channel":9,"index":1}})", main_page);
    ASSERT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.value["message"].get<std::string>().size(), 9000u);
    EXPECT_EQ(
        f.call(R"({"cmd":"__channel_fetch","args":{"channel":9,"index":3}})", main_page).value["raw"].size(),
        1024u);
    // Fetched once; another page never sees this page's data.
    EXPECT_FALSE(f.call(R"({"cmd":"__channel_fetch","args":{"channel":9,"index":1}})", main_page).ok);
    EXPECT_FALSE(f.call(R"({"cmd":"__channel_fetch","args":{"channel":9,"index":3}})", settings_page).ok);
}

// Two copies share one answer slot: the resolve counts and the later reject is ignored. A Reply
// destroyed without an answer sends a rejection, so two answers are recorded.
TEST(Bridge, FirstAnswerWinsAndADroppedCallIsRejected) {
    Recorder rec;
    {
        auto r = rec.reply();
        auto copy = r;
        copy.resolve(1);
        r.reject("late");
    }
    {
        auto r = rec.reply(); // dropped without an answer
    }
    ASSERT_EQ(rec.answers.size(), 2u);
    EXPECT_TRUE(rec.answers[0].ok);
    EXPECT_FALSE(rec.answers[1].ok);
}

} // namespace

namespace {

// The same callback id from the same page continues one index sequence across separate channel
// calls. The same id from settings is a separate stream that starts again at 0.
TEST(Channels, OnePageCallbackIsOneStreamAcrossCalls) {
    Fixture f;
    json args = {{"handler", "__CHANNEL__:3"}};
    auto first = *f.b.channel(bridge::Args("x", args), "handler", main_page);
    auto again = *f.b.channel(bridge::Args("y", args), "handler", main_page);
    auto elsewhere = *f.b.channel(bridge::Args("y", args), "handler", settings_page);
    first->send(json(1));
    again->send(json(2));
    elsewhere->send(json(3));
    f.run_posted();
    ASSERT_EQ(f.scripts.size(), 3u);
    EXPECT_NE(f.scripts[0].second.find(R"({"index":0,"message":1})"), std::string::npos);
    EXPECT_NE(f.scripts[1].second.find(R"({"index":1,"message":2})"), std::string::npos);
    EXPECT_EQ(f.scripts[2].first, "settings");
    EXPECT_NE(f.scripts[2].second.find(R"({"index":0,"message":3})"), std::string::npos);
}

} // namespace
