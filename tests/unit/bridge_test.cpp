#include "bridge/bridge.h"
#include "commands/app.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Answer {
    bool ok;
    bridge::json value;
};

struct Recorder {
    std::vector<Answer> answers;
    bridge::Reply reply() {
        return bridge::Reply([this](bool ok, bridge::json v) { answers.push_back({ok, std::move(v)}); });
    }
};

bridge::Bridge make_bridge() {
    bridge::Bridge b;
    b.register_command("echo", [](bridge::Call const& c, bridge::Reply const& r) { r.resolve(c.args); });
    b.set_app_handler(commands::app::handle);
    return b;
}

TEST(Bridge, EveryMessageGetsExactlyOneAnswer) {
    auto b = make_bridge();
    struct Case {
        std::string message;
        bool ok;
        bridge::json value;
    } const cases[] = {
        {R"({"cmd":"echo","args":{"a":1}})", true, {{"a", 1}}},
        {R"({"cmd":"echo"})", true, bridge::json::object()},
        {R"({"cmd":"nope","args":{}})", false, "Command nope not found"},
        {R"({"cmd":"Get_Installed_Apps","args":{}})", false, "Command Get_Installed_Apps not found"},
        {R"({"cmd":"get_installed_apps ","args":{}})", false, "Command get_installed_apps  not found"},
        {R"({"cmd":"get_installed_apps","args":{"extra":true}})", true, bridge::json::array()},
        {R"(not json)", false, "invalid message: expected an object with a `cmd` text"},
        {R"([1,2])", false, "invalid message: expected an object with a `cmd` text"},
        {R"({"cmd":7})", false, "invalid message: expected an object with a `cmd` text"},
    };
    for (auto const& c : cases) {
        Recorder rec;
        b.handle_message(c.message, {"main", "lark-gate://localhost/", true}, rec.reply());
        ASSERT_EQ(rec.answers.size(), 1u) << c.message;
        EXPECT_EQ(rec.answers[0].ok, c.ok) << c.message;
        EXPECT_EQ(rec.answers[0].value, c.value) << c.message;
    }
}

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
