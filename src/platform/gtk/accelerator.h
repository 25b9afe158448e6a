#pragma once

#include <gdk/gdk.h>

#include <string>
#include <string_view>
#include <utility>

namespace platform {

// "CmdOrCtrl+Shift+Q" → GTK's key and modifiers; key 0 when the text names no key, and then
// problem says why.
std::pair<guint, GdkModifierType> parse_accelerator(std::string_view text, std::string& problem);

} // namespace platform
