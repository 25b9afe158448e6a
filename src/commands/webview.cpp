/*
 * Registers the webview_* commands, which treat each window as one webview with the same label.
 * webview_list reports each window label as both "label" and "windowLabel", position and size read
 * the labelled window's inner geometry, and webview_toggle_devtools always answers an error.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "commands/window_lookup.h"

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;

void register_webview_commands(app::Application& app, app::Commands& commands) {
    commands.add("webview_list", app::On::Main, [&app](Call const&, Args const&) -> core::Result<json> {
        json list = json::array();
        for (auto const& label : app.window_labels())
            list.push_back(json{{"label", label}, {"windowLabel", label}});
        return list;
    });
    commands.add("webview_position", app::On::Main,
                 [&app](Call const&, Args const& args) -> core::Result<json> {
                     return to_json(LG_TRY(labelled_window(app, args))->inner_position());
                 });
    commands.add("webview_size", app::On::Main, [&app](Call const&, Args const& args) -> core::Result<json> {
        return to_json(LG_TRY(labelled_window(app, args))->inner_size());
    });
    commands.add("webview_toggle_devtools", app::On::Main,
                 [&app](Call const&, Args const&) -> core::Result<json> {
                     return core::error("developer tools are disabled in this build");
                 });
}

} // namespace commands
