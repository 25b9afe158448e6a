// Any bytes a page sends as a call get exactly one answer and never crash the bridge.
// Input: the first byte picks the calling page, the rest is the message text.
#include "app/context.h"
#include "bridge/bridge.h"
#include "commands/installed_apps.h"
#include "services/log.h"

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Built once per process and kept across inputs, so resource tables and other bridge state carry
// over from one message to the next. Tasks the bridge posts go into `posted` rather than running,
// and the fuzz entry runs them after each message so that answers given later are still counted.
struct Harness {
    app::Context context = app::generated_context();
    bridge::Bridge bridge;
    std::vector<std::function<void()>> posted;
    core::WorkerPool workers{1};

    Harness() {
        bridge.set_permissions(&context.permissions);
        // The first function takes two strings and drops them. The second queues each posted task
        // in `posted`.
        bridge.set_page_link({[](std::string const&, std::string const&) {},
                              [this](std::function<void()> t) { posted.push_back(std::move(t)); }});
        services::LogFacility log;
        app::Commands commands(bridge, workers);
        log.register_commands(commands);
        commands::register_installed_apps_command(commands);
        // Commands shaped like the facilities' own, to reach every decoder.
        bridge.register_command("window_show", [](bridge::Call const& c, bridge::Reply const& r) {
            bridge::Args a(c.command, c.args);
            auto label = a.required<std::string>("label");
            auto value = a.optional<bool>("value");
            auto size = a.optional<std::vector<std::uint8_t>>("rgba");
            auto n = a.optional<std::uint32_t>("rid");
            auto d = a.optional<double>("x");
            auto m = a.optional<std::map<std::string, std::string>>("keyValues");
            // Every decoder's result is checked. Any failure gives one reject, and success gives
            // one resolve, so each path answers exactly once.
            if (!label || !value || !size || !n || !d || !m)
                r.reject("bad");
            else
                r.resolve(nullptr);
        });
        bridge.register_command("menu_create", [this](bridge::Call const& c, bridge::Reply const& r) {
            bridge::Args a(c.command, c.args);
            // The channel comes from the "handler" argument and is tied to the caller. If building
            // it fails, the handler rejects with its error and returns, so it never also resolves.
            auto channel = bridge.channel(a, "handler", c.caller);
            if (!channel) {
                r.reject(channel.error());
                return;
            }
            (*channel)->send(c.args);
            (*channel)->end();
            // Tables are looked up by window label, so the two "main" callers share one table even
            // though their origins differ. The reply is the id that `add` returns.
            auto& table = bridge.page_resources(c.caller.window_label);
            r.resolve(table.add(std::make_shared<bridge::Resource>()));
        });
        bridge.register_command("resource_close", [this](bridge::Call const& c, bridge::Reply const& r) {
            bridge::Args a(c.command, c.args);
            auto rid = a.required<std::uint32_t>("rid");
            if (!rid) {
                r.reject(rid.error());
                return;
            }
            // Whatever `close` returns is handed to `finish` as the single answer, whether the id
            // was known or not.
            r.finish(bridge.page_resources(c.caller.window_label).close(*rid));
        });
    }
};

// The first input byte modulo 4 picks one of these. For example, byte 6 gives 6 % 4 = 2, which is
// "other".
bridge::Caller const callers[] = {
    {"main", "lark-gate://localhost/index.html", true},
    {"settings", "lark-gate://localhost/settings.html", true},
    {"other", "lark-gate://localhost/index.html", true},
    {"main", "https://example.com/", false},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Static, so the handler registrations from the constructor happen only once.
    static Harness h;
    if (size == 0)
        return 0;
    auto const& caller = callers[data[0] % std::size(callers)];
    std::string_view message(reinterpret_cast<char const*>(data + 1), size - 1);
    int answers = 0;
    // `answers` is captured by reference and counts every resolve and reject the reply receives.
    h.bridge.handle_message(message, caller, bridge::Reply([&](bool, bridge::json) { ++answers; }));
    // The queue is swapped out before its tasks run. Anything posted while they run stays queued
    // until the next input.
    for (auto& t : std::exchange(h.posted, {}))
        t();
    // Both a missing answer and a second answer abort.
    if (answers != 1)
        std::abort();
    return 0;
}
