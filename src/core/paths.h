#pragma once

#include "core/result.h"

#include <filesystem>
#include <string_view>

// Every location the program uses is decided here, per platform convention.
namespace paths {

Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> app_config_dir(std::string_view identifier);
Result<std::filesystem::path> app_log_dir(std::string_view identifier);

// Creates the directory with its missing parents; an existing directory is fine.
Result<void> ensure_dir(std::filesystem::path const&);

} // namespace paths
