#pragma once

namespace app {

class Application;

// The application's own facilities: windows, web views, application information, paths, events,
// images and resources.
void register_builtin_commands(Application&);

} // namespace app
