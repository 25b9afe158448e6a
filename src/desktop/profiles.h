#pragma once

// Browser profiles as link targets: which browsers have profiles, where they keep the list, how a
// profile is named in the catalogue and how a browser is started with one.
//
// Plain C++ and GLib (GKeyFile, g_shell_parse_argv) only: the opener links this without the app's
// core, so nothing here logs; problems come back as text for the caller to report.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace profiles {

enum class Family {
    chromium, // `Local State` (JSON): profile.info_cache, directory name -> {"name": ...}
    firefox,  // `profiles.ini` (GKeyFile): [ProfileN] Name=, Path=, IsRelative=
};

// Which of the two user folders a browser's folder is under.
enum class Base { config_home, home };

struct Browser {
    Family family;
    Base base;
    std::string_view folder;                       // relative to base
    std::span<std::string_view const> desktop_ids; // the desktop entries that start this browser
};

// The known browsers, in a fixed order.
std::span<Browser const> browsers();

// The browser a desktop id (e.g. "google-chrome.desktop") starts, or null.
Browser const* browser_for(std::string_view desktop_id);

// Where users' folders are: tests point these at temporary folders.
struct Roots {
    std::filesystem::path home;
    std::filesystem::path config_home;
};

// $HOME (else the user database) and $XDG_CONFIG_HOME (when absolute, else ~/.config), read afresh.
Roots roots_from_environment();

// The file that lists a browser's profiles under the given roots.
std::filesystem::path list_file(Browser const&, Roots const&);

struct Profile {
    // What identifies the profile to the browser: the profile's directory name for the Chromium
    // family, the profile's absolute directory for the Firefox family. Part of the target's id.
    std::string key;
    std::string name; // as the browser shows it
};

// What reading one browser's list found. A list that cannot be read as a whole gives no profiles
// and one warning; an entry that cannot be used is left out with a warning of its own.
struct Discovery {
    std::vector<Profile> profiles;
    std::vector<std::string> warnings;
};

// Larger list files are not read (a real one is a few hundred kilobytes at most).
inline constexpr std::size_t max_list_bytes = 8u << 20;

// `Local State` text; profiles in the order of their directory names (as bytes).
Discovery parse_local_state(std::string_view json);

// `profiles.ini` text; relative paths are resolved against folder. Profiles in the order of
// their group numbers ([Profile0], [Profile1], ...).
Discovery parse_profiles_ini(std::string_view ini, std::filesystem::path const& folder);

// Reads the browser's list file under roots. A missing file (the browser never ran) is no
// profiles and no warning. Warnings name the file.
Discovery discover(Browser const&, Roots const&);

// "<browser name> — <profile name>" (U+2014 with a space either side).
std::string target_name(std::string_view browser_name, std::string_view profile_name);

// The fields of a desktop entry that its Exec line may refer to.
struct Entry {
    std::string exec; // the Exec value, its string escapes already undone (as GKeyFile returns it)
    std::string name; // Name, as shown (for %c)
    std::string icon; // Icon, may be empty (for %i)
    std::string file; // the desktop file's location (for %k)
};

// Exec split as g_shell_parse_argv does, then field codes expanded as the Desktop Entry
// Specification says: %f %F %u %U (and the deprecated %d %D %n %N %v %m) removed, %i becomes
// "--icon" and the Icon value (nothing without an icon), %c the name, %k the file, %% a "%".
// An argument that was nothing but removed codes is dropped. Errors: empty Exec, bad quoting.
std::expected<std::vector<std::string>, std::string> expand_exec(Entry const&);

// The arguments that select the profile; each is one argv element, never split or re-parsed.
std::vector<std::string> profile_arguments(Family, Profile const&);

// expand_exec, then the profile's arguments, then the URL as the last element.
std::expected<std::vector<std::string>, std::string> launch_argv(Entry const&, Family, Profile const&,
                                                                 std::string_view url);

} // namespace profiles
