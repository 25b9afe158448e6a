#pragma once

#include "platform/platform.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

// Which application another window belongs to, and the keys held, on X11. Everywhere else these
// answer unknown.
namespace platform {

// The window with the keyboard focus (_NET_ACTIVE_WINDOW), when the window manager says.
std::optional<WindowOwner> x11_active_window(std::string* problem);
// A window of another client, such as a drag's source window.
std::optional<WindowOwner> x11_window_owner(GdkWindow* window, std::string how, std::string* problem);
// The same by the window's id, as another program names it (the desktop portal's parent window).
std::optional<WindowOwner> x11_window_owner(unsigned long xid, std::string how, std::string* problem);
// The modifiers held now (the pointer's state, as the server keeps it for every client).
HeldKeys x11_held_keys();

// The longest WM_CLASS read; a longer one is nobody's real class.
inline constexpr long max_class_bytes = 1024;

} // namespace platform
