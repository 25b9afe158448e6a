/*
 * Registers the event commands a page can call: listen, unlisten, emit to everyone and emit to one
 * target. Two shared lambdas parse arguments first: event_name checks the name with
 * app::is_valid_event_name, and target_label turns the target argument into an optional window
 * label. Each command runs on the main thread and passes the parsed values to app.events(). Only
 * event_listen answers with something other than null: the value that listen returns.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "app/events.h"

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;

void register_event_commands(app::Application& app, app::Commands& commands) {
    // Every command below captures this by copy through [=], so each one checks the name the same
    // way before reaching app.events().
    auto event_name = [](Args const& args) -> core::Result<std::string> {
        auto name = LG_TRY(args.required<std::string>("event"));
        if (!app::is_valid_event_name(name))
            return core::error(args.invalid("event",
                                            "Event name must include only alphanumeric characters, `-`, `/`, "
                                            "`:` and `_`."));
        return name;
    };
    // Three shapes are accepted. A plain string is a label, and {"label":"main"} gives "main" just
    // as "main" does. An object whose "kind" is "Any" gives no label, the same as an absent
    // target. Anything else, such as a number, is refused.
    auto target_label = [](Args const& args) -> core::Result<std::optional<std::string>> {
        auto target = LG_TRY(args.optional<json>("target"));
        if (!target)
            return std::optional<std::string>{};
        if (target->is_string())
            return std::optional<std::string>(target->get<std::string>());
        if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
            return std::optional<std::string>((*target)["label"].get<std::string>());
        if (target->is_object() && target->value("kind", "") == "Any")
            return std::optional<std::string>{};
        return core::error(args.invalid("target", "expected a window label"));
    };
    commands.add("event_listen", app::On::Main,
                 [=, &app](Call const& call, Args const& args) -> core::Result<json> {
                     auto name = LG_TRY(event_name(args));
                     auto target = LG_TRY(target_label(args));
                     // The channel is made from the "handler" argument together with call.caller,
                     // the page that made the call.
                     auto channel = LG_TRY(app.bridge().channel(args, "handler", call.caller));
                     return json(app.events().listen(std::move(name), std::move(target), std::move(channel)));
                 });
    commands.add("event_unlisten", app::On::Main,
                 [=, &app](Call const&, Args const& args) -> core::Result<json> {
                     auto name = LG_TRY(event_name(args));
                     // Only the name is validated here. The eventId is passed to unlisten as it
                     // was read, as an unsigned 32-bit value.
                     app.events().unlisten(name, LG_TRY(args.required<std::uint32_t>("eventId")));
                     return json(nullptr);
                 });
    commands.add("event_emit", app::On::Main, [=, &app](Call const&, Args const& args) -> core::Result<json> {
        auto name = LG_TRY(event_name(args));
        // A missing payload is sent as JSON null.
        app.events().emit(name, LG_TRY(args.optional<json>("payload")).value_or(nullptr));
        return json(nullptr);
    });
    commands.add(
        "event_emit_to", app::On::Main, [=, &app](Call const&, Args const& args) -> core::Result<json> {
            auto name = LG_TRY(event_name(args));
            auto target = LG_TRY(target_label(args));
            // Works like event_emit but passes the parsed target. A nullopt target, from an absent
            // target or kind "Any", is passed on as nullopt.
            app.events().emit(name, LG_TRY(args.optional<json>("payload")).value_or(nullptr), target);
            return json(nullptr);
        });
}

} // namespace commands
