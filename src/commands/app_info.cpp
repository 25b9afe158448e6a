#include "commands/builtin.h"

#include "app/application.h"
#include "commands/image_resource.h"

namespace app {

using bridge::Args;
using bridge::Call;
using bridge::json;

void register_app_commands(Application& app, Commands& commands) {
    commands.add("app_name", On::Main, [&app](Call const&, Args const&) -> Result<json> {
        return json(app.context().identity.product_name);
    });
    commands.add("app_version", On::Main, [&app](Call const&, Args const&) -> Result<json> {
        return json(app.context().identity.version);
    });
    commands.add("app_identifier", On::Main, [&app](Call const&, Args const&) -> Result<json> {
        return json(app.context().identity.identifier);
    });
    commands.add("app_framework_version", On::Main, [&app](Call const&, Args const&) -> Result<json> {
        return json(app.platform().framework_version());
    });
    commands.add("app_default_window_icon", On::Main, [&app](Call const& call, Args const&) -> Result<json> {
        auto const& icon = app.context().default_window_icon;
        if (icon.rgba.empty())
            return json(nullptr);
        platform::Image image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
        return json(app.bridge()
                        .page_resources(call.caller.window_label)
                        .add(std::make_shared<ImageResource>(std::move(image))));
    });
}

} // namespace app
