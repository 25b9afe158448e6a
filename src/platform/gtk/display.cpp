/*
 * Decides, before GDK opens a display, whether to run natively or force X11 through XWayland.
 * prepare_display gathers the environment and asks the compositor, over a short-lived Wayland
 * connection, whether it lists the layer shell. It then passes the facts to the pure
 * choose_display and applies an X11 choice by limiting GDK's backends. The choice comes back with
 * a log level and a note for the caller to record.
 */
#include "platform/display.h"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr char const* layer_shell_interface = "zwlr_layer_shell_v1";

std::string env(char const* name) {
    char const* v = std::getenv(name);
    // An unset variable and an empty one both read as "", and the rest of the code treats them
    // alike.
    return v ? v : "";
}

void on_global(void* data, wl_registry*, std::uint32_t, char const* interface, std::uint32_t) {
    // Called once for each global the compositor lists; the flag only ever goes from false to
    // true.
    if (std::strcmp(interface, layer_shell_interface) == 0)
        *static_cast<bool*>(data) = true;
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
wl_registry_listener const registry_listener{on_global, on_global_remove};

} // namespace

DisplayChoice choose_display(DisplayFacts const& f) {
    using core::logging::Level;
    // A GDK_BACKEND set by the user wins over any probe result, and nothing is forced.
    if (!f.gdk_backend.empty())
        return {Backend::AsIs, Level::Debug, fmt::format("GDK_BACKEND={} chosen by the user", f.gdk_backend)};
    switch (f.layer_shell) {
    case LayerShell::NotAsked:
        // Nothing was probed: the default keeps the backend as it is, with an empty note, so
        // nothing is recorded.
        return {};
    case LayerShell::Offered:
        return {
            Backend::AsIs, Level::Debug,
            fmt::format(
                "the Wayland compositor at {} offers the layer shell: the drop zone is an overlay surface",
                f.wayland_display)};
    case LayerShell::Absent:
        // For example, WAYLAND_DISPLAY=wayland-0 with DISPLAY=:0 and no layer shell gives X11 at
        // Info level.
        if (!f.x_display.empty())
            return {
                Backend::X11, Level::Info,
                fmt::format("the Wayland compositor at {} offers no layer shell; running through XWayland "
                            "(DISPLAY={}) so the drop zone stays above other windows and on every workspace",
                            f.wayland_display, f.x_display)};
        return {Backend::AsIs, Level::Warn,
                fmt::format(
                    "the Wayland compositor at {} offers no layer shell and there is no X display: the drop "
                    "zone is an ordinary window that may go behind others",
                    f.wayland_display)};
    case LayerShell::Unreachable:
        if (!f.x_display.empty())
            return {Backend::X11, Level::Warn,
                    fmt::format(
                        "cannot reach the Wayland compositor at WAYLAND_DISPLAY={} ({}); running on the X "
                        "display {}",
                        f.wayland_display, f.probe_error, f.x_display)};
        return {
            Backend::AsIs, Level::Error,
            fmt::format(
                "cannot reach the Wayland compositor at WAYLAND_DISPLAY={} ({}) and there is no X display",
                f.wayland_display, f.probe_error)};
    }
    // Reached only for a value outside the enum's four cases.
    return {};
}

LayerShell probe_layer_shell(std::string* error) {
    // A null name lets libwayland choose the socket from WAYLAND_DISPLAY.
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        // A failed connect that left errno at 0 still yields a message, using ENOENT.
        if (error)
            *error = std::strerror(errno ? errno : ENOENT);
        return LayerShell::Unreachable;
    }
    bool offered = false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &offered);
    // The roundtrip waits until the compositor has answered the registry request, so every global
    // has passed through on_global before offered is read.
    int const rc = wl_display_roundtrip(display);
    // Saved before the cleanup calls below, which may overwrite errno.
    int const err = errno;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (rc < 0) {
        if (error)
            *error = std::strerror(err ? err : EPROTO);
        return LayerShell::Unreachable;
    }
    return offered ? LayerShell::Offered : LayerShell::Absent;
}

DisplayChoice prepare_display() {
    DisplayFacts facts;
    facts.gdk_backend = env("GDK_BACKEND");
    facts.wayland_display = env("WAYLAND_DISPLAY");
    facts.x_display = env("DISPLAY");
    // Only a session that names a compositor is asked; a socket handed over (WAYLAND_SOCKET) is
    // GDK's to use once, so it is left alone.
    if (facts.gdk_backend.empty() && !facts.wayland_display.empty() && env("WAYLAND_SOCKET").empty())
        facts.layer_shell = probe_layer_shell(&facts.probe_error);
    auto choice = choose_display(facts);
    // Not through GDK_BACKEND: the applications links open in inherit the environment and must
    // run natively.
    if (choice.backend == Backend::X11)
        gdk_set_allowed_backends("x11");
    return choice;
}

} // namespace platform
