// lark-gate: what the desktop and the terminal run. When Lark Gate already runs in the session,
// the links go to it over D-Bus and this process ends; otherwise, or for anything but links, it
// becomes the program itself (lark-gate-app beside it, same process). Linked against GIO only, so
// handing a link over costs a small process start, not the whole web engine's.

#include <gio/gio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Links and the login entry's arguments; options and mistakes are the program's to explain.
bool only_links(int argc, char** argv) {
    if (argc < 2)
        return false; // a bare start shows the running one: the program handles that too
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--flag1" || a == "--flag2")
            continue;
        if (a.empty() || a.front() == '-' || a.find("://") == std::string_view::npos)
            return false;
    }
    return true;
}

bool instance_running(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", LARK_GATE_APP_ID), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

[[noreturn]] void become_program(char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "lark-gate: cannot find its own program: %s\n", std::strerror(errno));
        _exit(1);
    }
    self[n] = '\0';
    std::string program(self);
    program = program.substr(0, program.rfind('/') + 1) + "lark-gate-app";
    execv(program.c_str(), argv);
    std::fprintf(stderr, "lark-gate: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (only_links(argc, argv)) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            if (instance_running(bus)) {
                // Never the primary: the running program gets the command line and answers.
                GApplication* app = g_application_new(
                    LARK_GATE_APP_ID, GApplicationFlags(G_APPLICATION_IS_LAUNCHER | G_APPLICATION_HANDLES_COMMAND_LINE));
                if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
                    int const status = g_application_run(app, argc, argv);
                    g_object_unref(app);
                    return status;
                }
                g_object_unref(app);
            }
        }
    }
    become_program(argv);
}
