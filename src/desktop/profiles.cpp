#include "desktop/profiles.h"

#include "glib/ptr.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

namespace profiles {
namespace {

namespace fs = std::filesystem;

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

// Flatpak and Snap builds keep their profiles elsewhere and are not listed.
constexpr std::array<Browser, 10> table{{
    {Family::chromium, Base::config_home, "google-chrome", chrome_ids},
    {Family::chromium, Base::config_home, "google-chrome-beta", chrome_beta_ids},
    {Family::chromium, Base::config_home, "google-chrome-unstable", chrome_unstable_ids},
    {Family::chromium, Base::config_home, "chromium", chromium_ids},
    {Family::chromium, Base::config_home, "BraveSoftware/Brave-Browser", brave_ids},
    {Family::chromium, Base::config_home, "microsoft-edge", edge_ids},
    {Family::chromium, Base::config_home, "vivaldi", vivaldi_ids},
    {Family::chromium, Base::config_home, "opera", opera_ids},
    {Family::firefox, Base::home, ".mozilla/firefox", firefox_ids},
    {Family::firefox, Base::home, ".librewolf", librewolf_ids},
}};

// Appended piece by piece: g++ 12 warns falsely about `"x" + std::string` once inlined.
std::string quote(std::string_view s, std::string_view tail) {
    std::string out;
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
    if (s.size() <= 80)
        return quote(s, "");
    std::size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return quote(s.substr(0, cut), "\u2026");
}

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// A Chromium profile is a folder directly inside the browser's folder.
bool usable_directory_name(std::string_view dir) {
    return !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string_view::npos &&
           !has_nul(dir);
}

} // namespace

std::span<Browser const> browsers() {
    return table;
}

Browser const* browser_for(std::string_view desktop_id) {
    for (auto const& b : table)
        for (auto id : b.desktop_ids)
            if (id == desktop_id)
                return &b;
    return nullptr;
}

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
    fs::path const& base = browser.base == Base::home ? roots.home : roots.config_home;
    if (base.empty())
        return {};
    return base / browser.folder / (browser.family == Family::chromium ? "Local State" : "profiles.ini");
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
            return depth <= 3;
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
    for (auto const& [dir, entry] : cache->items()) {
        if (!usable_directory_name(dir)) {
            found.warnings.push_back("profile directory " + shown(dir) + " is not a folder name; left out");
            continue;
        }
        auto const name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string() ||
            name->get_ref<std::string const&>().empty() || has_nul(name->get_ref<std::string const&>())) {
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
        if (!group.starts_with("Profile") || group.size() == 7 ||
            group.substr(7).find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        auto number = group.substr(7);
        number.remove_prefix(std::min(number.find_first_not_of('0'), number.size()));
        groups.push_back({number, all.get()[i]});
    }
    std::ranges::stable_sort(groups, [](Numbered const& a, Numbered const& b) {
        return a.number.size() != b.number.size() ? a.number.size() < b.number.size() : a.number < b.number;
    });
    for (auto const& [number, group_name] : groups) {
        std::string_view const group = group_name;
        // Raw values, as Firefox reads them: its INI reader knows no backslash escapes.
        auto value = [&](char const* key) -> std::optional<std::string> {
            glib::String v(g_key_file_get_value(file.get(), group_name, key, nullptr));
            if (!v)
                return std::nullopt;
            return std::string(v.get());
        };
        auto const name = value("Name");
        auto const path = value("Path");
        if (!name || name->empty() || !g_utf8_validate(name->data(), gssize(name->size()), nullptr)) {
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
        if (!dir.is_absolute()) {
            found.warnings.push_back(
                bracketed(group, " has a relative Path and no absolute folder; left out"));
            continue;
        }
        found.profiles.push_back({dir.lexically_normal().string(), *name});
    }
    return found;
}

Discovery discover(Browser const& browser, Roots const& roots) {
    Discovery found;
    fs::path const file = list_file(browser, roots);
    if (file.empty())
        return found;
    std::error_code ec;
    auto const status = fs::status(file, ec);
    if (ec || !fs::exists(status))
        return found; // the browser has never run for this user
    auto skip = [&](std::string const& why) {
        found.warnings.push_back(file.string() + ": " + why + "; no profiles listed");
        return found;
    };
    if (!fs::is_regular_file(status))
        return skip("not a regular file");
    std::string const too_large = "larger than " + std::to_string(max_list_bytes >> 20) + " MiB";
    if (auto const size = fs::file_size(file, ec); ec || size > max_list_bytes)
        return skip(ec ? "cannot be read: " + ec.message() : too_large);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return skip("cannot be opened");
    // At most one byte past the limit: the file may have grown since it was measured.
    std::string text;
    char buffer[1 << 16];
    while (text.size() <= max_list_bytes) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, std::size_t(in.gcount()));
        if (!in)
            break;
    }
    if (in.bad())
        return skip("cannot be read");
    if (text.size() > max_list_bytes)
        return skip(too_large);

    Discovery parsed = browser.family == Family::chromium ? parse_local_state(text)
                                                          : parse_profiles_ini(text, file.parent_path());
    found.profiles = std::move(parsed.profiles);
    for (auto const& w : parsed.warnings)
        found.warnings.push_back(file.string() + ": " + w);
    return found;
}

std::string target_name(std::string_view browser_name, std::string_view profile_name) {
    std::string name(browser_name);
    name += " \u2014 ";
    name += profile_name;
    return name;
}

std::expected<std::vector<std::string>, std::string> expand_exec(Entry const& entry) {
    int argc = 0;
    char** parsed = nullptr;
    glib::Error error;
    if (!g_shell_parse_argv(entry.exec.c_str(), &argc, &parsed, glib::out(error)))
        return std::unexpected(std::string("its Exec line cannot be read: ") + error->message);
    glib::Strv const owner(parsed);
    std::vector<std::string> argv;
    for (int i = 0; i < argc; ++i) {
        std::string_view const arg = parsed[i];
        if (arg == "%i") { // two arguments, or none without an icon
            if (!entry.icon.empty()) {
                argv.emplace_back("--icon");
                argv.push_back(entry.icon);
            }
            continue;
        }
        std::string out;
        for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] != '%' || k + 1 == arg.size()) {
                out += arg[k];
                continue;
            }
            switch (arg[++k]) {
            case '%':
                out += '%';
                break;
            case 'c':
                out += entry.name;
                break;
            case 'k':
                out += entry.file;
                break;
            // %f %F %u %U: the URL goes last, after the profile's arguments. %i inside a longer
            // argument cannot become two arguments. The rest are deprecated or unknown.
            default:
                break;
            }
        }
        // An argument that was only removed codes goes; one that was empty as written stays.
        if (!out.empty() || arg.empty())
            argv.push_back(std::move(out));
    }
    if (argv.empty() || argv.front().empty())
        return std::unexpected(std::string("its Exec line names no program"));
    return argv;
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

} // namespace profiles
