#pragma once

#include <string_view>

// The labels of the application's windows, as config/app.json names them.
namespace platform::labels {

inline constexpr std::string_view main = "main"; // the drop zone
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view picker = "picker";

} // namespace platform::labels
