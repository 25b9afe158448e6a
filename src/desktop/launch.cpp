#include "desktop/launch.h"

#include "glib/ptr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace desktop {
namespace {

std::vector<char*> c_strings(std::vector<std::string> const& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto const& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A D-Bus activated application gets the URL in a message to itself; the bus daemon drops a
// message still waiting for its service to start if the sender goes away, so a caller about to
// end stays until the application has answered, in a context of its own so that its main loop
// does not run meanwhile. No launch context: it has nothing to add to the message, and on failure
// GIO asserts on the startup id a plain context lacks.
core::Result<void> launch_by_bus(GAppInfo* app, GList* uris, Caller caller) {
    glib::Error failure;
    if (caller == Caller::Stays) {
        // The bus starts it, from its own environment; this process lives on to deliver it.
        if (!g_app_info_launch_uris(app, uris, nullptr, glib::out(failure)))
            return core::error(failure ? failure->message : "the application's bus name did not answer");
        return {};
    }
    struct State {
        GMainLoop* loop;
        gboolean ok;
        GError** error;
    };
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
    State state{loop, FALSE, glib::out(failure)};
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
    if (!state.ok)
        return core::error(failure ? failure->message : "the application's bus name did not answer");
    return {};
}

// A spawned application keeps nothing of ours: with our stdout/stderr it would hold a caller's
// pipes open for its whole life, and a caller reading them to the end would wait for it to quit.
core::Result<void> spawn_entry(GDesktopAppInfo* app, GList* uris) {
    int const devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        return core::error(std::string("cannot open /dev/null: ") + std::strerror(errno));
    g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
    g_auto(GStrv) names = g_listenv();
    for (char** name = names; *name; ++name)
        if (is_own_switch(*name))
            g_app_launch_context_unsetenv(context, *name);
    glib::Error failure;
    // Entries with %f/%F get the local path: GIO maps file: URIs for them.
    gboolean const ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
        app, uris, context, G_SPAWN_SEARCH_PATH, reset_signals, nullptr, nullptr, nullptr, devnull, devnull,
        devnull, glib::out(failure));
    close(devnull);
    if (!ok)
        return core::error(failure ? failure->message : "the application could not be started");
    return {};
}

} // namespace

bool is_own_switch(std::string_view name) {
    return name == "LARK_GATE_AUTOMATION" || name == "LARK_GATE_CONSOLE" ||
           name == "LARK_GATE_PAGES_RESTART_SECONDS" || name == "WEBKIT_INSPECTOR_SERVER" ||
           name == "WEBKIT_INSPECTOR_HTTP_SERVER";
}

std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto const eq = entry.find('=');
        if (eq != std::string_view::npos && !is_own_switch(entry.substr(0, eq)))
            out.emplace_back(entry);
    }
    return out;
}

void reset_signals(void*) {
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

SpawnAttributes::SpawnAttributes() {
    posix_spawnattr_init(&m_attr);
    // Every bit set by hand: sigfillset leaves out the C library's own signals (32, 33), and
    // posix_spawn sets those to ignored in the child unless they are reset here.
    sigset_t all, none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&m_attr, &all);
    posix_spawnattr_setsigmask(&m_attr, &none);
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnAttributes::~SpawnAttributes() {
    posix_spawnattr_destroy(&m_attr);
}

core::Result<void> start_detached(Detached const& what) {
    if (what.argv.empty())
        return core::error("no program to start");
    auto argv = c_strings(what.argv);
    auto const env_strings = what.env.empty() ? child_environment() : what.env;
    auto env = c_strings(env_strings);
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program from an intermediate child that
    // exits at once, so the program is nobody's child of ours; a failed exec is still reported.
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
    if (!what.keep_output)
        flags = GSpawnFlags(flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    glib::Error failure;
    if (!g_spawn_async(what.dir.empty() ? nullptr : what.dir.c_str(), argv.data(), env.data(), flags,
                       reset_signals, nullptr, nullptr, glib::out(failure)))
        return core::error(failure ? failure->message : "the program could not be started");
    return {};
}

core::Result<void> start_detached(GDesktopAppInfo* app, std::vector<std::string> const& argv) {
    Detached what{.argv = argv, .env = child_environment()};
    if (char const* file = g_desktop_app_info_get_filename(app)) {
        std::erase_if(what.env,
                      [](std::string const& e) { return e.starts_with("GIO_LAUNCHED_DESKTOP_FILE="); });
        what.env.push_back(std::string("GIO_LAUNCHED_DESKTOP_FILE=") + file);
    }
    if (glib::String dir{g_desktop_app_info_get_string(app, G_KEY_FILE_DESKTOP_KEY_PATH)}; dir && *dir)
        what.dir = dir.get();
    return start_detached(what);
}

core::Result<void> start_entry(GDesktopAppInfo* app, GList* uris, Caller caller) {
    if (g_desktop_app_info_get_boolean(app, "DBusActivatable"))
        return launch_by_bus(G_APP_INFO(app), uris, caller);
    return spawn_entry(app, uris);
}

} // namespace desktop
