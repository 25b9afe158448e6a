#include "desktop/installed.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>

namespace profiles {

bool id_before(GAppInfo* a, GAppInfo* b) {
    char const* ia = g_app_info_get_id(a);
    char const* ib = g_app_info_get_id(b);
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
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info) || id == nullptr || n == nullptr ||
            browser_for(id) == nullptr || !name.starts_with(target_name(n, "")))
            continue;
        browsers.push_back(info);
    }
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

std::string owned_text(char* s) {
    return text_or_empty(glib::String(s).get());
}

} // namespace

Entry entry_of(GDesktopAppInfo* app) {
    Entry entry;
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
    auto const tell = [&](std::string const& w) {
        if (warn)
            warn(w);
    };
    auto add = [&](Choice choice) {
        std::string target = target_name(name, choice);
        if (std::ranges::any_of(targets, [&](Target const& t) { return t.name == target; })) {
            tell("\"" + target + "\" names two targets of " + file + "; only the first is offered");
            return;
        }
        targets.push_back({glib::ref(app), browser, std::move(choice), std::move(target), file});
    };
    add({std::nullopt, true, std::nullopt});
    auto found = discover(*browser, roots);
    for (auto const& w : found.warnings)
        tell(w);
    for (auto& profile : found.profiles) {
        add({profile, false, std::nullopt});
        add({profile, true, std::nullopt});
        if (browser->family != Family::firefox)
            continue;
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

bool spawn_detached(GDesktopAppInfo* app, std::vector<std::string> const& argv, std::string& error) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    glib::Strv env(g_get_environ());
    if (char const* file = g_desktop_app_info_get_filename(app))
        env.reset(g_environ_setenv(env.release(), "GIO_LAUNCHED_DESKTOP_FILE", file, TRUE));
    glib::String dir(g_desktop_app_info_get_string(app, G_KEY_FILE_DESKTOP_KEY_PATH));
    if (dir && *dir == '\0')
        dir.reset();

    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program from an intermediate child that
    // exits at once, so the program is nobody's child of ours; a failed exec is still reported.
    glib::Error spawn_error;
    auto const flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    gboolean const ok = g_spawn_async(dir.get(), args.data(), env.get(), flags, default_signals, nullptr,
                                      nullptr, glib::out(spawn_error));
    if (!ok)
        error = spawn_error->message;
    return ok;
}

namespace {

// A D-Bus activated application gets the URL in a message to itself; the bus daemon drops a
// message still waiting for its service to start if the sender goes away, so we stay until
// the application has answered, in a context of our own so that a caller's main loop does not
// run meanwhile. No launch context: it has nothing to add to the message, and on failure GIO
// asserts on the startup id a plain context lacks.
bool launch_by_bus(GAppInfo* app, GList* uris, GError** error) {
    struct State {
        GMainLoop* loop;
        gboolean ok;
        GError** error;
    };
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
    State state{loop, FALSE, error};
    g_app_info_launch_uris_async(
        app, uris, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            s->ok = g_app_info_launch_uris_finish(G_APP_INFO(source), result, s->error);
            g_main_loop_quit(s->loop);
        },
        &state);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    return state.ok;
}

// A spawned application keeps nothing of ours: with our stdout/stderr it would hold a caller's
// pipes open for its whole life, and a caller reading them to the end would wait for it to quit.
bool spawn(GDesktopAppInfo* app, GList* uris, GAppLaunchContext* context, GError** error) {
    int const devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), "cannot open /dev/null");
        return false;
    }
    g_autoptr(GAppLaunchContext) own = context ? nullptr : g_app_launch_context_new();
    // Entries with %f/%F get the local path: GIO maps file: URIs for them.
    gboolean const ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
        app, uris, context ? context : own, G_SPAWN_SEARCH_PATH, default_signals, nullptr, nullptr, nullptr,
        devnull, devnull, devnull, error);
    close(devnull);
    return ok;
}

} // namespace

bool start_entry(GDesktopAppInfo* app, GList* uris, GAppLaunchContext* context, GError** error) {
    if (g_desktop_app_info_get_boolean(app, "DBusActivatable"))
        return launch_by_bus(G_APP_INFO(app), uris, error);
    return spawn(app, uris, context, error);
}

void default_signals(void*) {
    // Straight to the kernel: the C library refuses its own signals (32, 33), which a process
    // started by posix_spawn has ignored. An all-zero kernel sigaction is SIG_DFL everywhere.
    unsigned long const dfl[4] = {};
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, dfl, nullptr, NSIG / 8);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace profiles
