#pragma once

#include "desktop/app_listing.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The macOS catalogue: application bundles directly inside the application folders.
namespace desktop {

// HOME when set and not empty, else the user database's entry for this user id; empty when neither knows.
std::filesystem::path home_directory();

// "/Applications", then the home folder's "Applications" (an empty path when the home is unknown).
std::vector<std::filesystem::path> bundle_roots();

// A bundle's file name with every ".app" removed, scanning once from the left.
std::string bundle_name(std::string_view file_name);

// Entries of each root, roots in order and each in listing order, that are directories (links
// followed) named "*.app" exactly. Never descends; a root or entry that cannot be read is skipped.
std::vector<Found> scan_bundles(std::vector<std::filesystem::path> const& roots);

} // namespace desktop
