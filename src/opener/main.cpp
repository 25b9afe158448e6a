// lark-gate-open: hands one URL to an installed application and exits without waiting for it.
// The command line follows macOS `open`:
//
//   lark-gate-open -a NAME URL   open URL in the launchable application whose Name is NAME
//   lark-gate-open URL           open URL with the default handler for its scheme
//
// Exit status: 0 handed over; 1 no such application, or nothing that can open the URL;
// 2 bad command line; 3 the launch itself failed.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

enum Exit : int { handed_over = 0, not_found = 1, bad_usage = 2, launch_failed = 3 };

constexpr char const* usage_text = "usage: lark-gate-open -a NAME URL\n"
                                   "       lark-gate-open URL\n";

struct Request {
    std::optional<std::string_view> app_name; // none: the scheme's default handler
    std::string_view url;
};

int fail(Exit code, std::string const& message) {
    std::fprintf(stderr, "lark-gate-open: %s\n", message.c_str());
    return code;
}

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Read by position, never by option scanning: what follows "-a" is a name and then a URL,
// even when either starts with "-".
std::optional<Request> parse(std::span<char* const> args) {
    if (args.size() == 3 && std::string_view(args[0]) == "-a" && *args[1] != '\0' && *args[2] != '\0')
        return Request{args[1], args[2]};
    if (args.size() == 1 && *args[0] != '\0' && *args[0] != '-')
        return Request{std::nullopt, args[0]};
    return std::nullopt;
}

bool id_before(GAppInfo* a, GAppInfo* b) {
    char const* ia = g_app_info_get_id(a);
    char const* ib = g_app_info_get_id(b);
    return g_strcmp0(ia, ib) < 0;
}

// Same catalogue as the app's installed-application list: what g_app_info_should_show keeps.
// An exact Name wins over a display name (X-GNOME-FullName), so one entry's long name cannot
// shadow another's Name; among equals the smallest desktop id wins, so the choice does not
// depend on the order GIO lists entries in.
GAppInfo* find_app(std::string_view name) {
    GList* all = g_app_info_get_all();
    GAppInfo* by_name = nullptr;
    GAppInfo* by_display_name = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!g_app_info_should_show(info))
            continue;
        char const* n = g_app_info_get_name(info);
        char const* d = g_app_info_get_display_name(info);
        if (n != nullptr && name == n && (by_name == nullptr || id_before(info, by_name)))
            by_name = info;
        if (d != nullptr && name == d && (by_display_name == nullptr || id_before(info, by_display_name)))
            by_display_name = info;
    }
    GAppInfo* found = by_name != nullptr ? by_name : by_display_name;
    if (found != nullptr)
        g_object_ref(found);
    g_list_free_full(all, g_object_unref);
    return found;
}

// The local path of a URL when it has one (file:, or a FUSE-mounted location).
std::optional<std::string> local_path(std::string_view url) {
    g_autoptr(GFile) file = g_file_new_for_uri(std::string(url).c_str());
    g_autofree char* path = g_file_get_path(file);
    if (path == nullptr)
        return std::nullopt;
    return std::string(path);
}

GAppInfo* default_handler(std::string_view url, std::string& why) {
    std::string const u(url);
    char const* scheme = g_uri_peek_scheme(u.c_str());
    if (scheme == nullptr) {
        why = "no application can open " + quoted(url) + ": it is not a URL";
        return nullptr;
    }
    if (GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme))
        return app;
    // Local files have no scheme handler; GIO picks one by content type instead.
    if (local_path(url)) {
        g_autoptr(GFile) file = g_file_new_for_uri(u.c_str());
        g_autoptr(GError) error = nullptr;
        if (GAppInfo* app = g_file_query_default_handler(file, nullptr, &error))
            return app;
        why = "no application opens " + quoted(url) + ": " + error->message;
        return nullptr;
    }
    why = std::string("no application handles ") + scheme + ": links";
    return nullptr;
}

// GIO silently launches an application without its argument when the entry cannot take it
// (no %u/%U, and %f/%F with a remote URL), which would report success and lose the link.
bool can_take(GAppInfo* app, std::string_view url) {
    return g_app_info_supports_uris(app) || (g_app_info_supports_files(app) && local_path(url));
}

// A D-Bus activated application gets the URL in a message to itself; the bus daemon drops a
// message still waiting for its service to start if the sender goes away, so we stay until
// the application has answered. No launch context: it has nothing to add to the message, and on
// failure GIO asserts on the startup id a plain context lacks.
gboolean launch_by_bus(GAppInfo* app, GList* uris, GError** error) {
    struct State {
        GMainLoop* loop;
        gboolean ok;
        GError** error;
    } state{g_main_loop_new(nullptr, FALSE), FALSE, error};
    g_app_info_launch_uris_async(
        app, uris, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            s->ok = g_app_info_launch_uris_finish(G_APP_INFO(source), result, s->error);
            g_main_loop_quit(s->loop);
        },
        &state);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    return state.ok;
}

// A spawned application keeps nothing of ours: with our stdout/stderr it would hold a caller's
// pipes open for its whole life, and a caller reading them to the end would wait for it to quit.
gboolean spawn(GAppInfo* app, GList* uris, GError** error) {
    int const devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), "cannot open /dev/null");
        return FALSE;
    }
    g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
    // Entries with %f/%F get the local path: GIO maps file: URIs for them.
    gboolean const ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
        G_DESKTOP_APP_INFO(app), uris, context, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
        devnull, devnull, devnull, error);
    close(devnull);
    return ok;
}

int launch(GAppInfo* app, std::string_view url, std::string_view label) {
    if (!can_take(app, url))
        return fail(not_found, quoted(label) + " cannot open " + quoted(url) +
                                   (g_app_info_supports_files(app) ? ": it opens only local files"
                                                                   : ": it takes no files or links"));
    if (!G_IS_DESKTOP_APP_INFO(app))
        return fail(launch_failed, quoted(label) + " is not a desktop entry");

    std::string u(url);
    GList uris{u.data(), nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    bool const by_bus = g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(app), "DBusActivatable");
    if (!(by_bus ? launch_by_bus(app, &uris, &error) : spawn(app, &uris, &error)))
        return fail(launch_failed,
                    "could not open " + quoted(url) + " with " + quoted(label) + ": " + error->message);
    return handed_over;
}

} // namespace

int main(int argc, char** argv) {
    std::span<char* const> const args(argv + 1, argc > 0 ? argc - 1 : 0);
    auto const request = parse(args);
    if (!request) {
        std::fputs(usage_text, stderr);
        return bad_usage;
    }

    if (request->app_name) {
        g_autoptr(GAppInfo) app = find_app(*request->app_name);
        if (app == nullptr)
            return fail(not_found, "no application named " + quoted(*request->app_name));
        return launch(app, request->url, *request->app_name);
    }

    std::string why;
    g_autoptr(GAppInfo) app = default_handler(request->url, why);
    if (app == nullptr)
        return fail(not_found, why);
    return launch(app, request->url, g_app_info_get_name(app));
}
