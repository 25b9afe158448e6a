/*
 * Finds installed desktop entries by name and turns browser entries into named link targets.
 * find_application and find_target scan GIO's full listing. find_target keeps known browsers only,
 * sorts them with id_before and asks targets_of for each. targets_of builds the private-window,
 * profile and container targets and drops repeated names. entry_of and launch_argv pass a chosen
 * target's entry fields to the argument builder.
 */
#include "desktop/installed.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>

namespace desktop {

bool id_before(GAppInfo* a, GAppInfo* b) {
    char const* ia = g_app_info_get_id(a);
    char const* ib = g_app_info_get_id(b);
    // g_strcmp0 accepts null and orders it before any string, so an entry without an id sorts
    // first.
    return g_strcmp0(ia, ib) < 0;
}

// Same catalogue as the app's installed-application list: what g_app_info_should_show keeps.
// An exact Name wins over a display name (X-GNOME-FullName), so one entry's long name cannot
// shadow another's Name; among equals the smallest desktop id wins, so the choice does not
// depend on the order GIO lists entries in.
GAppInfo* find_application(std::string_view name) {
    g_autolist(GAppInfo) all = g_app_info_get_all();
    GAppInfo* by_name = nullptr;
    GAppInfo* by_display_name = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!g_app_info_should_show(info))
            continue;
        char const* n = g_app_info_get_name(info);
        char const* d = g_app_info_get_display_name(info);
        // The strict comparison keeps the entry seen first when two share an id.
        if (n != nullptr && name == n && (by_name == nullptr || id_before(info, by_name)))
            by_name = info;
        if (d != nullptr && name == d && (by_display_name == nullptr || id_before(info, by_display_name)))
            by_display_name = info;
    }
    // The list's references go with it: the one returned is a reference of its own.
    return glib::ref(by_name != nullptr ? by_name : by_display_name).release();
}

std::optional<Target> find_target(std::string_view name, Warn const& warn) {
    g_autolist(GAppInfo) all = g_app_info_get_all();
    std::vector<GAppInfo*> browsers;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        char const* id = g_app_info_get_id(info);
        char const* n = g_app_info_get_name(info);
        // Cheap checks come first, so only shown desktop entries of a known browser whose
        // target_name prefix starts name have their profile lists read below.
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info) || id == nullptr || n == nullptr ||
            browser_for(id) == nullptr || !name.starts_with(target_name(n, "")))
            continue;
        browsers.push_back(info);
    }
    // Sorting by id makes the first matching browser the one with the smallest id, whatever GIO's
    // order.
    std::ranges::sort(browsers, id_before);
    auto const roots = roots_from_environment();
    for (GAppInfo* info : browsers)
        for (auto& target : targets_of(G_DESKTOP_APP_INFO(info), roots, warn))
            if (target.name == name)
                return std::move(target);
    return std::nullopt;
}

namespace {

std::string text_or_empty(char const* s) {
    return s != nullptr ? s : "";
}

// Takes ownership of a newly allocated GLib string so it is freed here; null gives an empty
// string.
std::string owned_text(char* s) {
    return text_or_empty(glib::String(s).get());
}

} // namespace

Entry entry_of(GDesktopAppInfo* app) {
    Entry entry;
    // Exec and Icon come back newly allocated, so they go through owned_text; the Name and file
    // name belong to the app and are only copied.
    entry.exec = owned_text(g_desktop_app_info_get_string(app, G_KEY_FILE_DESKTOP_KEY_EXEC));
    entry.name = text_or_empty(g_app_info_get_name(G_APP_INFO(app)));
    entry.icon = owned_text(g_desktop_app_info_get_string(app, G_KEY_FILE_DESKTOP_KEY_ICON));
    entry.file = text_or_empty(g_desktop_app_info_get_filename(app));
    return entry;
}

std::vector<Target> targets_of(GDesktopAppInfo* app, Roots const& roots, Warn const& warn) {
    std::vector<Target> targets;
    char const* id = g_app_info_get_id(G_APP_INFO(app));
    char const* name = g_app_info_get_name(G_APP_INFO(app));
    char const* file = g_desktop_app_info_get_filename(app);
    Browser const* browser = id != nullptr ? browser_for(id) : nullptr;
    if (browser == nullptr || name == nullptr || file == nullptr)
        return targets;
    // warn may be empty, so every warning goes through this check.
    auto const tell = [&](std::string const& w) {
        if (warn)
            warn(w);
    };
    auto add = [&](Choice choice) {
        std::string target = target_name(name, choice);
        // Each new name is checked against every earlier target. If two profiles share a name, the
        // second one's clashing targets are dropped with a warning.
        if (std::ranges::any_of(targets, [&](Target const& t) { return t.name == target; })) {
            tell("\"" + target + "\" names two targets of " + file + "; only the first is offered");
            return;
        }
        targets.push_back({glib::ref(app), browser, std::move(choice), std::move(target), file});
    };
    // The browser's own private window is added first, so it wins any clash with a profile target.
    add({std::nullopt, true, std::nullopt});
    auto found = discover(*browser, roots);
    for (auto const& w : found.warnings)
        tell(w);
    for (auto& profile : found.profiles) {
        add({profile, false, std::nullopt});
        add({profile, true, std::nullopt});
        if (browser->family != Family::firefox)
            continue;
        // Containers are read per profile key, and only for the Firefox family.
        auto containers = discover_containers(profile.key);
        for (auto const& w : containers.warnings)
            tell(w);
        for (auto& container : containers.containers)
            add({profile, false, std::move(container.name)});
    }
    return targets;
}

std::expected<std::vector<std::string>, std::string> launch_argv(Target const& target, std::string_view url) {
    return launch_argv(entry_of(target.app.get()), target.browser->family, target.choice, url);
}

} // namespace desktop
