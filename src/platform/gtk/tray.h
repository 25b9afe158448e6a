#pragma once

#include "platform/tray.h"

#include <memory>

namespace platform {

// GTK menus and Ayatana AppIndicator tray icons.
std::unique_ptr<MenuSystem> create_gtk_menu_system();

} // namespace platform
