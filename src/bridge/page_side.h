#pragma once

#include <string_view>

namespace bridge {
// Generated from page_side.js at build time.
extern std::string_view const page_side_script;
} // namespace bridge
