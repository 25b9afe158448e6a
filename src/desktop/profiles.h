#pragma once

// Browser profiles as link targets: which browsers have profiles, where they keep the list, how a
// profile is named in the catalogue and how a browser is started with one.
//
// C++, GLib (GKeyFile), nlohmann (Local State, containers.json) and core/files (every list is
// read through its bounded reader): nothing here logs, as the opener reports to its standard
// error; problems come back as text for the caller to report. Exec lines: desktop/exec.h.

#include "desktop/exec.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

enum class Family {
    chromium, // `Local State` (JSON): profile.info_cache, directory name -> {"name": ...}
    firefox,  // `profiles.ini` (GKeyFile): [ProfileN] Name=, Path=, IsRelative=
};

// Which of the two user folders a browser's folder is under.
enum class Base { config_home, home };

struct Location {
    Base base;
    std::string_view folder; // relative to base
};

struct Browser {
    Family family;
    // Where the browser keeps its profiles, first choice first: the first that exists is the one the
    // browser uses (Firefox keeps ~/.mozilla/firefox while it exists, else follows XDG_CONFIG_HOME).
    std::span<Location const> locations;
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

// The file that lists a browser's profiles under the given roots: in the first of its locations
// whose folder exists (or cannot be looked at), else in the first location.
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
// their group numbers ([Profile0], [Profile1], ...). A profile whose folder is not inside folder
// is left out: the list may only point the browser at its own profiles.
Discovery parse_profiles_ini(std::string_view ini, std::filesystem::path const& folder);

// A name as the browser shows it can be a target's name: valid UTF-8, not empty, and no control
// characters or line breaks (a target's name is one line in logs, rules and the picker).
bool usable_name(std::string_view name);

// A Firefox container (a "contextual identity") that the user sees.
struct Container {
    std::string name;
};

struct Containers {
    std::vector<Container> containers;
    std::vector<std::string> warnings;
};

// `containers.json` text: the public identities, in the file's order, named by their "name" or,
// for the four built-in ones, by the English name of their l10nId. Internal ones (public false)
// are not containers a user opens links in.
Containers parse_containers_json(std::string_view json);

// The containers of a Firefox profile folder (its containers.json, read with the same bound as the
// lists). No file: none, silently. Warnings name the file.
Containers discover_containers(std::filesystem::path const& profile_folder);

// The link that the container-opening extension takes: ext+container:name=<name>&url=<url>, both
// percent-encoded (every byte but the unreserved characters of RFC 3986).
std::string container_link(std::string_view container, std::string_view url);

// Reads the browser's list file under roots. A missing file (the browser never ran) is no
// profiles and no warning. Warnings name the file.
Discovery discover(Browser const&, Roots const&);

// "<browser name> — <profile name>" (U+2014 with a space either side).
std::string target_name(std::string_view browser_name, std::string_view profile_name);

// What one target opens: a profile (none: the browser's own choice), in a private window or a
// container of a Firefox profile, or neither.
struct Choice {
    std::optional<Profile> profile;
    bool private_window = false;
    std::optional<std::string> container; // Firefox family, with a profile only
};

// The last part of a private window's target name: "<browser> — Private window",
// "<browser> — <profile> — Private window".
inline constexpr std::string_view private_window = "Private window";

// "<browser> — <profile> — Container <name>" and the rest, as listed.
std::string target_name(std::string_view browser_name, Choice const&);

// What tells the target apart from the browser's other targets in the catalogue's ids: the
// profile's key alone for a plain profile (ids of existing profiles do not change), else that key
// and a line per extra ("\nprivate-window", "\ncontainer\n<name>").
std::string choice_key(Choice const&);

// The arguments that select the profile; each is one argv element, never split or re-parsed.
std::vector<std::string> profile_arguments(Family, Profile const&);

// expand_exec, then the profile's arguments, then the URL as the last element.
std::expected<std::vector<std::string>, std::string> launch_argv(Entry const&, Family, Profile const&,
                                                                 std::string_view url);

// The arguments after the browser's command: the profile's, then --incognito (Chromium) or
// --private-window (Firefox, whose switch takes the URL as its value), then the URL, or for a
// container the extension's link in its place.
std::vector<std::string> choice_arguments(Family, Choice const&, std::string_view url);

// expand_exec, then choice_arguments.
std::expected<std::vector<std::string>, std::string> launch_argv(Entry const&, Family, Choice const&,
                                                                 std::string_view url);

} // namespace desktop
