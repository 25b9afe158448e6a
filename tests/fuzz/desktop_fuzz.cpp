// Whatever desktop entries and browser profile lists are installed, the application catalogue and
// the opener read them without crashing, a profile never becomes a switch of its own, and the
// link is always the last argument, whole.
// Input: the first byte picks what the rest is: a desktop entry file, the four fields of one
// entry (Exec, Name, Icon, file; one per line), a Chromium `Local State` (also read as a Firefox
// `containers.json`) or a Firefox `profiles.ini`.
#include "commands/installed_apps.h"
#include "desktop/installed.h"
#include "desktop/profiles.h"

#include <gio/gdesktopappinfo.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view url = "https://example.com/a b?c=$(d)";

void check_launch(desktop::Entry const& entry) {
    desktop::Profile const profiles[] = {{"Profile 1", "Work"}, {"/home/u/.mozilla/firefox/x.default", "-P"}};
    for (auto family : {desktop::Family::chromium, desktop::Family::firefox}) {
        auto const& profile = profiles[family == desktop::Family::firefox];
        auto const argv = desktop::launch_argv(entry, family, profile, url);
        if (!argv)
            continue;
        auto const extra = desktop::profile_arguments(family, profile);
        if (argv->size() < extra.size() + 2 || argv->back() != url || argv->front().empty())
            std::abort();
        for (std::size_t i = 0; i < extra.size(); ++i)
            if ((*argv)[argv->size() - 1 - extra.size() + i] != extra[i])
                std::abort();
    }
}

void check_catalogue(std::string const& name, std::string const& path) {
    auto const apps = commands::catalogue({{name, path}, {name, path, "Profile 1"}, {"b", "/b.desktop"}});
    if (apps.size() != 3 || apps[0].id == apps[1].id)
        std::abort();
}

std::vector<std::string> lines(std::string_view text, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        auto const cut = text.find('\n');
        if (cut == std::string_view::npos)
            break;
        out.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut + 1);
    }
    out.emplace_back(text);
    out.resize(n);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view const text(reinterpret_cast<char const*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        g_autoptr(GKeyFile) file = g_key_file_new();
        if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
            return 0;
        g_autoptr(GDesktopAppInfo) app = g_desktop_app_info_new_from_keyfile(file);
        if (!app)
            return 0;
        auto const entry = desktop::entry_of(app);
        check_launch(entry);
        check_catalogue(entry.name, entry.file);
        break;
    }
    case 1: {
        auto const fields = lines(text, 4);
        desktop::Entry const entry{fields[0], fields[1], fields[2], fields[3]};
        check_launch(entry);
        check_catalogue(entry.name, entry.file);
        break;
    }
    case 2:
        for (auto const& p : desktop::parse_local_state(text).profiles)
            if (p.key.empty() || p.name.empty() || p.key.find('/') != std::string::npos)
                std::abort();
        // The same JSON as a containers.json: each name is one line, and stays inside its link.
        for (auto const& c : desktop::parse_containers_json(text).containers) {
            auto const link = desktop::container_link(c.name, url);
            if (!desktop::usable_name(c.name) || !link.starts_with("ext+container:name=") ||
                link.find('&') != link.rfind("&url=") || link.find_first_of(" \n\"'") != std::string::npos)
                std::abort();
        }
        break;
    case 3:
        // Firefox reads "-x" after --profile as a switch: every key must be an absolute folder.
        for (auto const& p : desktop::parse_profiles_ini(text, "/home/u/.mozilla/firefox").profiles)
            if (!p.key.starts_with("/home/u/.mozilla/firefox/") || !desktop::usable_name(p.name))
                std::abort();
        break;
    }
    return 0;
}
