#pragma once

#include "platform/tray.h"

#include <gtk/gtk.h>

#include <memory>

// Menus as GtkMenus behind the toolkit-free handles.
namespace platform {

std::unique_ptr<MenuHandle> create_gtk_menu();
std::unique_ptr<MenuItemHandle> create_gtk_menu_item(MenuItemOptions);

// The toolkit's menu behind a handle that create_gtk_menu (or a submenu entry) made.
GtkMenu* menu_widget(MenuHandle&);

} // namespace platform
