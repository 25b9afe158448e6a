#pragma once

#include "core/result.h"

#include <string>

namespace platform {

// Puts text on the clipboard, owned by this program until another takes it, and handed to a
// clipboard manager at exit; fails when the clipboard cannot be taken (no display). Implemented by
// the platform. Main thread only.
core::Result<void> write_clipboard_text(std::string const& text);

} // namespace platform
