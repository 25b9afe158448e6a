/*
 * Registers resource_close, which closes a rid within the calling window's resources rather than
 * any page's, and answers null.
 */
#include "commands/builtin.h"

#include "app/application.h"

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;

void register_resource_commands(app::Application& app, app::Commands& commands) {
    commands.add("resource_close", app::On::Main,
                 [&app](Call const& call, Args const& args) -> core::Result<json> {
                     auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
                     LG_TRY(app.bridge().close_resource(call.caller.window_label, rid));
                     return json(nullptr);
                 });
}

} // namespace commands
