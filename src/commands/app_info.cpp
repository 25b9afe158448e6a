/*
 * Registers the application-information commands, all run on the main thread. Four of them answer
 * identity texts or the framework version. The default-window-icon command lends the caller's page
 * an image resource.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "commands/image_resource.h"

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;

void register_app_commands(app::Application& app, app::Commands& commands) {
    commands.add("app_name", app::On::Main, [&app](Call const&, Args const&) -> core::Result<json> {
        return json(app.context().identity.product_name);
    });
    commands.add("app_version", app::On::Main, [&app](Call const&, Args const&) -> core::Result<json> {
        return json(app.context().identity.version);
    });
    commands.add("app_identifier", app::On::Main, [&app](Call const&, Args const&) -> core::Result<json> {
        return json(app.context().identity.identifier);
    });
    commands.add("app_framework_version", app::On::Main,
                 [&app](Call const&, Args const&) -> core::Result<json> {
                     return json(app.platform().framework_version());
                 });
    commands.add("app_default_window_icon", app::On::Main,
                 [&app](Call const& call, Args const&) -> core::Result<json> {
                     auto const& icon = app.context().default_window_icon;
                     // No icon pixels means the answer is null rather than an id.
                     if (icon.rgba.empty())
                         return json(nullptr);
                     // The pixels are copied, so the context keeps its icon. The answer is the new
                     // id in the caller's page table, which is closed along with that page.
                     platform::Image image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
                     return json(app.bridge()
                                     .page_resources(call.caller.window_label)
                                     .add(std::make_shared<ImageResource>(std::move(image))));
                 });
}

} // namespace commands
