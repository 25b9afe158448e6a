/*
 * Finds the profiles and containers of installed browsers and builds the argument lists that open
 * a link in one of them. A fixed table gives each browser its family, its desktop ids and the
 * folders, under the home or config-home root, where it may keep its profile list. discover()
 * picks the list file with list_file(), reads it within a size bound, parses it as JSON for the
 * chromium family or as INI for the firefox family, and keeps only profiles whose names display on
 * one line and whose folders stay inside the browser's folder. Every entry left out gives a
 * warning naming the file. The remaining functions turn a Choice into display names, lookup keys
 * and arguments.
 */
#include "desktop/profiles.h"

#include "core/files.h"
#include "glib/ptr.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Each browser's desktop ids; browser_for compares them exactly, so they must be distinct across
// the whole table.
constexpr std::string_view chrome_ids[] = {"google-chrome.desktop"};
constexpr std::string_view chrome_beta_ids[] = {"google-chrome-beta.desktop"};
constexpr std::string_view chrome_unstable_ids[] = {"google-chrome-unstable.desktop"};
constexpr std::string_view chromium_ids[] = {"chromium.desktop", "chromium-browser.desktop"};
constexpr std::string_view brave_ids[] = {"brave-browser.desktop"};
constexpr std::string_view edge_ids[] = {"microsoft-edge.desktop"};
constexpr std::string_view vivaldi_ids[] = {"vivaldi-stable.desktop", "vivaldi.desktop"};
constexpr std::string_view opera_ids[] = {"opera.desktop"};
constexpr std::string_view firefox_ids[] = {"firefox.desktop", "firefox-esr.desktop"};
constexpr std::string_view librewolf_ids[] = {"librewolf.desktop"};
// Flatpak: the desktop id is the application id; the sandbox's HOME is the user's, its
// XDG_CONFIG_HOME is ~/.var/app/<id>/config.
constexpr std::string_view flatpak_firefox_ids[] = {"org.mozilla.firefox.desktop"};
constexpr std::string_view flatpak_librewolf_ids[] = {"io.gitlab.librewolf-community.desktop"};
constexpr std::string_view flatpak_chromium_ids[] = {"org.chromium.Chromium.desktop"};
constexpr std::string_view flatpak_ungoogled_ids[] = {
    "io.github.ungoogled_software.ungoogled_chromium.desktop"};
constexpr std::string_view flatpak_chrome_ids[] = {"com.google.Chrome.desktop"};
constexpr std::string_view flatpak_brave_ids[] = {"com.brave.Browser.desktop"};
constexpr std::string_view flatpak_edge_ids[] = {"com.microsoft.Edge.desktop"};
constexpr std::string_view flatpak_vivaldi_ids[] = {"com.vivaldi.Vivaldi.desktop"};
// Snap: "<snap>_<app>.desktop"; the snaps keep their profiles in ~/snap/<snap>/common.
constexpr std::string_view snap_firefox_ids[] = {"firefox_firefox.desktop"};
constexpr std::string_view snap_chromium_ids[] = {"chromium_chromium.desktop"};

// A Location names a folder relative to one of the two roots that roots_from_environment()
// computes.
constexpr Location at_config(std::string_view folder) {
    return {Base::config_home, folder};
}
constexpr Location at_home(std::string_view folder) {
    return {Base::home, folder};
}

constexpr Location chrome_at[] = {at_config("google-chrome")};
constexpr Location chrome_beta_at[] = {at_config("google-chrome-beta")};
constexpr Location chrome_unstable_at[] = {at_config("google-chrome-unstable")};
constexpr Location chromium_at[] = {at_config("chromium")};
constexpr Location brave_at[] = {at_config("BraveSoftware/Brave-Browser")};
constexpr Location edge_at[] = {at_config("microsoft-edge")};
constexpr Location vivaldi_at[] = {at_config("vivaldi")};
constexpr Location opera_at[] = {at_config("opera")};
// Candidates in order; list_file takes the first that is present, so the home location wins when
// both exist.
constexpr Location firefox_at[] = {at_home(".mozilla/firefox"), at_config("mozilla/firefox")};
constexpr Location librewolf_at[] = {at_home(".librewolf")};
constexpr Location flatpak_firefox_at[] = {at_home(".var/app/org.mozilla.firefox/.mozilla/firefox"),
                                           at_home(".var/app/org.mozilla.firefox/config/mozilla/firefox")};
constexpr Location flatpak_librewolf_at[] = {at_home(".var/app/io.gitlab.librewolf-community/.librewolf")};
constexpr Location flatpak_chromium_at[] = {at_home(".var/app/org.chromium.Chromium/config/chromium")};
constexpr Location flatpak_ungoogled_at[] = {
    at_home(".var/app/io.github.ungoogled_software.ungoogled_chromium/config/chromium")};
constexpr Location flatpak_chrome_at[] = {at_home(".var/app/com.google.Chrome/config/google-chrome")};
constexpr Location flatpak_brave_at[] = {
    at_home(".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser")};
constexpr Location flatpak_edge_at[] = {at_home(".var/app/com.microsoft.Edge/config/microsoft-edge")};
constexpr Location flatpak_vivaldi_at[] = {at_home(".var/app/com.vivaldi.Vivaldi/config/vivaldi")};
constexpr Location snap_firefox_at[] = {at_home("snap/firefox/common/.mozilla/firefox")};
constexpr Location snap_chromium_at[] = {at_home("snap/chromium/common/chromium")};

// The declared size must equal the number of rows. The order is the order in which browsers()
// yields them.
constexpr std::array<Browser, 20> table{{
    {Family::chromium, chrome_at, chrome_ids},
    {Family::chromium, chrome_beta_at, chrome_beta_ids},
    {Family::chromium, chrome_unstable_at, chrome_unstable_ids},
    {Family::chromium, chromium_at, chromium_ids},
    {Family::chromium, brave_at, brave_ids},
    {Family::chromium, edge_at, edge_ids},
    {Family::chromium, vivaldi_at, vivaldi_ids},
    {Family::chromium, opera_at, opera_ids},
    {Family::firefox, firefox_at, firefox_ids},
    {Family::firefox, librewolf_at, librewolf_ids},
    {Family::firefox, flatpak_firefox_at, flatpak_firefox_ids},
    {Family::firefox, flatpak_librewolf_at, flatpak_librewolf_ids},
    {Family::chromium, flatpak_chromium_at, flatpak_chromium_ids},
    {Family::chromium, flatpak_ungoogled_at, flatpak_ungoogled_ids},
    {Family::chromium, flatpak_chrome_at, flatpak_chrome_ids},
    {Family::chromium, flatpak_brave_at, flatpak_brave_ids},
    {Family::chromium, flatpak_edge_at, flatpak_edge_ids},
    {Family::chromium, flatpak_vivaldi_at, flatpak_vivaldi_ids},
    {Family::firefox, snap_firefox_at, snap_firefox_ids},
    {Family::chromium, snap_chromium_at, snap_chromium_ids},
}};

// Appended piece by piece: g++ 12 warns falsely about `"x" + std::string` once inlined.
std::string quote(std::string_view s, std::string_view tail) {
    std::string out;
    // Two extra bytes for the quotes.
    out.reserve(s.size() + tail.size() + 2);
    out += '"';
    out += s;
    out += tail;
    out += '"';
    return out;
}

std::string bracketed(std::string_view group, std::string_view rest) {
    std::string out;
    out += '[';
    out += group;
    out += ']';
    out += rest;
    return out;
}

// For warnings: quoted, and cut after 80 bytes (at a character boundary) so a hostile file cannot
// flood the log.
std::string shown(std::string_view s) {
    // Strings of at most 80 bytes are kept whole. Past that, the cut moves back over UTF-8
    // continuation bytes (10xxxxxx) so no character is split. For example, with a two-byte
    // character in bytes 79 and 80, s[80] is a continuation byte, the cut becomes 79, and 79 bytes
    // plus an ellipsis are shown.
    if (s.size() <= 80)
        return quote(s, "");
    std::size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return quote(s.substr(0, cut), "\u2026");
}

bool has_nul(std::string_view s) {
    // JSON keys can carry an escaped NUL, which a folder name cannot hold.
    return s.find('\0') != std::string_view::npos;
}

bool has_control(std::string_view s) {
    // Rejects the C0 control bytes and DEL; bytes from 0x80 up pass, so multibyte UTF-8 names
    // remain usable.
    return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A Chromium profile is a folder directly inside the browser's folder.
bool usable_directory_name(std::string_view dir) {
    // Rejecting ".", ".." and any slash keeps the name a single component, so the profile
    // directory cannot name the browser folder itself, its parent or anything deeper.
    return !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string_view::npos &&
           !has_nul(dir) && !has_control(dir);
}

// Whether dir is a folder strictly inside folder, both absolute and normal.
bool inside(fs::path const& dir, fs::path const& folder) {
    // For folder /a/b, dir /a/b/c gives "c" (true), dir /a/b gives "." (false), and /a/x gives
    // "../x" (false). An empty result, when no relative path exists, is false too.
    auto const rel = dir.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Reads a browser's file with the bound; a missing one is no text and no error.
std::expected<std::optional<std::string>, std::string> read_list(fs::path const& file) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is not taken as missing; reading it
    // then reports the error. Other lookup failures also go on to the read, which says what is
    // wrong.
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found)
        return std::nullopt;
    auto text = core::read_bounded(file, max_list_bytes);
    if (!text)
        return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

} // namespace

bool usable_name(std::string_view name) {
    // Empty or invalid UTF-8 is refused outright, before characters are decoded.
    if (name.empty() || !g_utf8_validate(name.data(), gssize(name.size()), nullptr))
        return false;
    for (char const* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
        gunichar const c = g_utf8_get_char(p);
        auto const type = g_unichar_type(c);
        // Line and paragraph separators are refused along with control characters, so a name
        // always shows on one line.
        if (g_unichar_iscntrl(c) || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR)
            return false;
    }
    return true;
}

std::span<Browser const> browsers() {
    return table;
}

Browser const* browser_for(std::string_view desktop_id) {
    // The pointer is into the static table and stays valid for the whole run; unknown ids give
    // null.
    for (auto const& b : table)
        for (auto id : b.desktop_ids)
            if (id == desktop_id)
                return &b;
    return nullptr;
}

// HOME wins, then the password database. If both fail, home stays empty, and config_home is empty
// too unless XDG_CONFIG_HOME is absolute.
Roots roots_from_environment() {
    Roots roots;
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        roots.home = home;
    else if (passwd const* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        roots.home = entry->pw_dir;
    // The XDG Base Directory Specification: a relative value is invalid and ignored.
    if (char const* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        roots.config_home = config;
    else if (!roots.home.empty())
        roots.config_home = roots.home / ".config";
    return roots;
}

fs::path list_file(Browser const& browser, Roots const& roots) {
    // The list is "Local State" for the chromium family and "profiles.ini" for the firefox family.
    auto const name = browser.family == Family::chromium ? "Local State" : "profiles.ini";
    fs::path first;
    for (auto const& location : browser.locations) {
        fs::path const& base = location.base == Base::home ? roots.home : roots.config_home;
        // A location under an unknown root is skipped; with every root unknown, the result is
        // empty and discover() lists nothing and warns of nothing.
        if (base.empty())
            continue;
        fs::path const folder = base / location.folder;
        // The first candidate is kept so that, when no folder exists, the caller reads a missing
        // file and quietly lists nothing.
        if (first.empty())
            first = folder / name;
        std::error_code ec;
        auto const status = fs::status(folder, ec);
        // A folder that cannot be looked at (a symbolic link loop, no permission) is taken, so that
        // reading its list says what is wrong instead of another folder answering silently.
        if (status.type() != fs::file_type::not_found && (ec || fs::exists(status)))
            return folder / name;
    }
    return first;
}

Discovery parse_local_state(std::string_view text) {
    using json = nlohmann::json;
    Discovery found;
    // Only profile.info_cache.<dir>.name is kept, and nothing nested deeper than that: the parser
    // itself does not recurse, so a hostile file costs time in proportion to its size and no more.
    json::parser_callback_t const keep = [](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            // This depth counts the containers already open when the value starts, so only the top
            // object, profile, info_cache and each profile entry are kept as objects or arrays;
            // anything deeper is discarded as it is read.
            return depth <= 3;
        // Keys count from 1 at the top level: profile, then info_cache, then any profile folder
        // name, then only name inside each entry. A false answer drops the key and its value.
        case json::parse_event_t::key: {
            auto const& key = parsed.get_ref<std::string const&>();
            switch (depth) {
            case 1:
                return key == "profile";
            case 2:
                return key == "info_cache";
            case 3:
                return true;
            case 4:
                return key == "name";
            default:
                return false;
            }
        }
        default:
            return true;
        }
    };
    // With exceptions off, invalid text yields a discarded value instead of throwing.
    json const doc = json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        found.warnings.emplace_back("not JSON; no profiles listed");
        return found;
    }
    auto const no_cache = [&] {
        found.warnings.emplace_back("no profile.info_cache object; no profiles listed");
        return found;
    };
    if (!doc.is_object())
        return no_cache();
    auto const profile = doc.find("profile");
    if (profile == doc.end() || !profile->is_object())
        return no_cache();
    auto const cache = profile->find("info_cache");
    if (cache == profile->end() || !cache->is_object())
        return no_cache();
    // nlohmann::json keeps object keys in a sorted map, so profiles come out ordered by folder
    // name, e.g. "Default" before "Profile 1". The folder name becomes the key passed later in
    // --profile-directory.
    for (auto const& [dir, entry] : cache->items()) {
        if (!usable_directory_name(dir)) {
            found.warnings.push_back("profile directory " + shown(dir) + " is not a folder name; left out");
            continue;
        }
        auto const name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string() ||
            !usable_name(name->get_ref<std::string const&>())) {
            found.warnings.push_back("profile " + shown(dir) + " has no usable name; left out");
            continue;
        }
        found.profiles.push_back({dir, name->get<std::string>()});
    }
    return found;
}

Discovery parse_profiles_ini(std::string_view text, fs::path const& folder) {
    Discovery found;
    glib::KeyFile const file(g_key_file_new());
    glib::Error error;
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, glib::out(error))) {
        found.warnings.push_back(std::string("not an INI file (") + error->message + "); no profiles listed");
        return found;
    }
    gsize count = 0;
    glib::Strv const all(g_key_file_get_groups(file.get(), &count));
    // [Profile0], [Profile1], ... in the order of their numbers; [General] and [Install…] groups
    // are not profiles.
    struct Numbered {
        std::string_view number; // without leading zeros
        char const* group;
    };
    std::vector<Numbered> groups;
    for (gsize i = 0; i < count; ++i) {
        std::string_view const group = all.get()[i];
        // Takes "Profile" followed by one or more digits only: "Profile", "ProfileX" and
        // "Profile-1" are skipped.
        if (!group.starts_with("Profile") || group.size() == 7 ||
            group.substr(7).find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        auto number = group.substr(7);
        // Strips leading zeros: "Profile007" gives "7", and "Profile0" gives an empty number
        // because npos is clamped to the size.
        number.remove_prefix(std::min(number.find_first_not_of('0'), number.size()));
        groups.push_back({number, all.get()[i]});
    }
    // Shorter digit strings first, then lexical order, which is numeric order with no overflow:
    // "9" before "10", and "" (Profile0) first of all. Being stable, it keeps equal numbers such
    // as "Profile01" and "Profile1" in file order.
    std::ranges::stable_sort(groups, [](Numbered const& a, Numbered const& b) {
        return a.number.size() != b.number.size() ? a.number.size() < b.number.size() : a.number < b.number;
    });
    for (auto const& [number, group_name] : groups) {
        std::string_view const group = group_name;
        // Raw values, as Firefox reads them: its INI reader knows no backslash escapes.
        auto value = [&](char const* key) -> std::optional<std::string> {
            // A missing key gives nullopt; the value is taken as written, without unescaping.
            glib::String v(g_key_file_get_value(file.get(), group_name, key, nullptr));
            if (!v)
                return std::nullopt;
            return std::string(v.get());
        };
        auto const name = value("Name");
        auto const path = value("Path");
        if (!name || !usable_name(*name)) {
            found.warnings.push_back(bracketed(group, " has no usable Name; left out"));
            continue;
        }
        if (!path || path->empty()) {
            found.warnings.push_back(bracketed(group, " has no Path; left out"));
            continue;
        }
        // IsRelative=1: under the folder of profiles.ini. A relative path is taken as relative
        // whatever IsRelative says, so the key is always an absolute folder.
        bool const relative = value("IsRelative").value_or("0") == "1" || !fs::path(*path).is_absolute();
        fs::path const dir = relative ? folder / *path : fs::path(*path);
        // Still relative only when folder itself is relative, as when a root came from a relative
        // HOME.
        if (!dir.is_absolute()) {
            found.warnings.push_back(
                bracketed(group, " has a relative Path and no absolute folder; left out"));
            continue;
        }
        // The normal form becomes the key, so "./abc/../abc" and "abc" give the same key, and
        // "../x" is caught by inside().
        fs::path const normal = dir.lexically_normal();
        if (!inside(normal, folder.lexically_normal())) {
            found.warnings.push_back(
                bracketed(group, " names a folder outside " + shown(folder.string()) + "; left out"));
            continue;
        }
        found.profiles.push_back({normal.string(), *name});
    }
    return found;
}

Discovery discover(Browser const& browser, Roots const& roots) {
    Discovery found;
    fs::path const file = list_file(browser, roots);
    // No root to look under: nothing to list and no warning.
    if (file.empty())
        return found;
    auto const text = read_list(file);
    if (!text) {
        found.warnings.push_back(file.string() + ": " + text.error() + "; no profiles listed");
        return found;
    }
    // A missing list file is silent.
    if (!*text)
        return found; // the browser has never run for this user
    fs::path const folder = file.parent_path();
    Discovery parsed =
        browser.family == Family::chromium ? parse_local_state(**text) : parse_profiles_ini(**text, folder);
    for (auto const& w : parsed.warnings)
        found.warnings.push_back(file.string() + ": " + w);
    // Chromium-family keys are bare folder names already checked by usable_directory_name, so no
    // link check is made.
    if (browser.family == Family::chromium) {
        found.profiles = std::move(parsed.profiles);
        return found;
    }
    // A profile folder inside by name may still lead elsewhere through a symbolic link.
    std::error_code folder_error;
    // weakly_canonical resolves links along the existing part of a path. A profile folder that is
    // a link to /elsewhere resolves there and is dropped. If the browser folder itself cannot be
    // resolved, every profile is dropped with a warning.
    fs::path const real_folder = fs::weakly_canonical(folder, folder_error);
    for (auto& profile : parsed.profiles) {
        std::error_code ec;
        fs::path const real = folder_error ? fs::path() : fs::weakly_canonical(profile.key, ec);
        if (folder_error || ec || !inside(real, real_folder)) {
            found.warnings.push_back(file.string() + ": profile " + shown(profile.name) + " leads outside " +
                                     shown(folder.string()) + "; left out");
            continue;
        }
        found.profiles.push_back(std::move(profile));
    }
    return found;
}

Containers parse_containers_json(std::string_view text) {
    using json = nlohmann::json;
    Containers found;
    // identities[i].{name,l10nID,public} only; nothing deeper is kept (see parse_local_state).
    json::parser_callback_t const keep = [](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            // Keeps the top object, the identities array and each identity object; anything nested
            // inside an identity is discarded.
            return depth <= 2;
        case json::parse_event_t::key: {
            auto const& key = parsed.get_ref<std::string const&>();
            if (depth == 1)
                return key == "identities";
            // Depth 3 keys are the fields of each identity in the array; both spellings of the
            // localisation id are kept.
            return depth == 3 && (key == "name" || key == "l10nId" || key == "l10nID" || key == "public");
        }
        default:
            return true;
        }
    };
    json const doc = json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        found.warnings.emplace_back("not JSON; no containers listed");
        return found;
    }
    auto const identities = doc.is_object() ? doc.find("identities") : doc.end();
    if (!doc.is_object() || identities == doc.end() || !identities->is_array()) {
        found.warnings.emplace_back("no identities list; no containers listed");
        return found;
    }
    // The names Firefox shows for its four built-in containers (English; it translates them), by
    // their Fluent ids (file version 5) and their older string-bundle ids.
    constexpr std::pair<std::string_view, std::string_view> built_in[] = {
        {"user-context-personal", "Personal"}, {"userContextPersonal.label", "Personal"},
        {"user-context-work", "Work"},         {"userContextWork.label", "Work"},
        {"user-context-banking", "Banking"},   {"userContextBanking.label", "Banking"},
        {"user-context-shopping", "Shopping"}, {"userContextShopping.label", "Shopping"},
    };
    std::size_t index = 0;
    for (auto const& identity : *identities) {
        // Numbered by position in the file, counting skipped entries, so a warning points to the
        // entry as it stands.
        std::string const which = "container " + std::to_string(index++);
        if (!identity.is_object()) {
            found.warnings.push_back(which + " is not an object; left out");
            continue;
        }
        auto const visible = identity.find("public");
        // A missing, non-boolean or false "public" skips the entry without a warning.
        if (visible == identity.end() || !visible->is_boolean() || !visible->get<bool>())
            continue; // Firefox's own (thumbnails, extension storage)
        std::optional<std::string> name;
        // An explicit name wins. Otherwise l10nId is tried before l10nID, and an id not in
        // built_in leaves no name, which is warned about below.
        if (auto const n = identity.find("name"); n != identity.end() && n->is_string())
            name = n->get<std::string>();
        else
            for (char const* key : {"l10nId", "l10nID"})
                if (auto const l10n = identity.find(key);
                    !name && l10n != identity.end() && l10n->is_string())
                    for (auto const& [id, english] : built_in)
                        if (l10n->get_ref<std::string const&>() == id)
                            name = std::string(english);
        if (!name || !usable_name(*name)) {
            found.warnings.push_back(which + (name ? " " + shown(*name) : std::string()) +
                                     " has no usable name; left out");
            continue;
        }
        // The first of two equal names is kept, since container_link and choice_key identify a
        // container by its name alone.
        if (std::ranges::any_of(found.containers, [&](Container const& c) { return c.name == *name; })) {
            found.warnings.push_back(which + " " + shown(*name) +
                                     " has the name of an earlier one; left out");
            continue;
        }
        found.containers.push_back({std::move(*name)});
    }
    return found;
}

Containers discover_containers(fs::path const& profile_folder) {
    fs::path const file = profile_folder / "containers.json";
    auto const text = read_list(file);
    if (!text)
        return {{}, {file.string() + ": " + text.error() + "; no containers listed"}};
    // A missing containers.json gives no containers and no warning.
    if (!*text)
        return {};
    auto parsed = parse_containers_json(**text);
    for (auto& w : parsed.warnings)
        w = file.string() + ": " + w;
    return parsed;
}

std::string container_link(std::string_view container, std::string_view url) {
    // With no reserved characters allowed and allow_utf8 FALSE, everything but unreserved
    // characters is percent-encoded, so "&" or "=" in a name or URL cannot split the fields: "My
    // Work" becomes "My%20Work", and "?x=1&y=2" becomes "%3Fx%3D1%26y%3D2".
    glib::String const name(g_uri_escape_string(std::string(container).c_str(), nullptr, FALSE));
    glib::String const link(g_uri_escape_string(std::string(url).c_str(), nullptr, FALSE));
    std::string out = "ext+container:name=";
    out += name.get();
    out += "&url=";
    out += link.get();
    return out;
}

std::string target_name(std::string_view browser_name, std::string_view profile_name) {
    std::string name(browser_name);
    // An em dash with spaces, e.g. "Browser — Work".
    name += " \u2014 ";
    name += profile_name;
    return name;
}

std::string target_name(std::string_view browser_name, Choice const& choice) {
    std::string name =
        choice.profile ? target_name(browser_name, choice.profile->name) : std::string(browser_name);
    // A container is shown instead of the private-window marker when both are set. For profile
    // "Work" and container "Bank": "Browser — Work — Container Bank".
    if (choice.container) {
        std::string part = "Container ";
        part += *choice.container;
        return target_name(name, part);
    }
    if (choice.private_window)
        return target_name(name, private_window);
    return name;
}

std::string choice_key(Choice const& choice) {
    // Without a profile the key starts empty, so the bare browser has key "". Newlines cannot
    // occur in a usable container name, so the suffix "\ncontainer\nBank" cannot collide with one
    // made of another name.
    std::string key = choice.profile ? choice.profile->key : std::string();
    if (choice.container) {
        key += "\ncontainer\n";
        key += *choice.container;
    } else if (choice.private_window) {
        key += "\nprivate-window";
    }
    return key;
}

std::vector<std::string> profile_arguments(Family family, Profile const& profile) {
    switch (family) {
    case Family::chromium:
        // The value is inside the one argument, so no profile name can be read as a switch.
        return {"--profile-directory=" + profile.key};
    case Family::firefox:
        // Firefox documents both `-P <name>` and `--profile <path>`. Its command-line reader takes
        // an option's value from the next argument only when that does not start with "-"
        // (toolkit/xre CheckArg answers ARG_BAD), so `-P "-work"` would open the profile manager
        // instead. The key is an absolute folder, which always starts with "/"; it also names the
        // profile uniquely, where two profiles may share a Name.
        return {"--profile", profile.key};
    }
    // Reached only for a value outside the enumeration.
    return {};
}

std::expected<std::vector<std::string>, std::string>
launch_argv(Entry const& entry, Family family, Profile const& profile, std::string_view url) {
    auto argv = expand_exec(entry);
    if (!argv)
        return argv;
    for (auto& a : profile_arguments(family, profile))
        argv->push_back(std::move(a));
    argv->emplace_back(url);
    return argv;
}

std::vector<std::string> choice_arguments(Family family, Choice const& choice, std::string_view url) {
    std::vector<std::string> args;
    if (choice.profile)
        args = profile_arguments(family, *choice.profile);
    // Containers apply to the firefox family only. For the chromium family a container is ignored,
    // and the private-window flag and the URL follow as usual.
    if (choice.container && family == Family::firefox) {
        // The whole link is one argument with a scheme, so it cannot be read as a switch.
        args.push_back(container_link(*choice.container, url));
        // The link carries the URL, so no private-window flag and no separate URL follow it.
        return args;
    }
    if (choice.private_window)
        args.emplace_back(family == Family::chromium ? "--incognito" : "--private-window");
    args.emplace_back(url);
    return args;
}

std::expected<std::vector<std::string>, std::string> launch_argv(Entry const& entry, Family family,
                                                                 Choice const& choice, std::string_view url) {
    // As the other overload: the entry's arguments, then those of the choice, with any failure of
    // expand_exec passed straight through.
    auto argv = expand_exec(entry);
    if (!argv)
        return argv;
    for (auto& a : choice_arguments(family, choice, url))
        argv->push_back(std::move(a));
    return argv;
}

} // namespace desktop
