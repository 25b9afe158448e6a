/*
 * Builds one command registry over the bridge and worker pool, and fills it area by area in the
 * order the header lists.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "commands/menu.h"

namespace commands {

void register_builtin_commands(app::Application& app) {
    app::Commands commands(app.bridge(), app.workers());
    register_window_commands(app, commands);
    register_webview_commands(app, commands);
    register_app_commands(app, commands);
    register_path_commands(app, commands);
    register_event_commands(app, commands);
    register_image_commands(app, commands);
    register_resource_commands(app, commands);
    register_clipboard_commands(app, commands);
    register_menu_and_tray_commands(app, commands);
}

} // namespace commands
