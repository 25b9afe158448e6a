#include "platform/gtk/x11_source.h"

#include <fmt/format.h>

#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <gdk/gdkx.h>

// Xlib's window id, not the platform's window.
using XWindow = ::Window;

namespace platform {
namespace {

::Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// One property, at most `max_bytes` of it; nullopt when it is missing or of another type, and
// when it is longer and `whole` (a list's first items are read alone: _NET_ACTIVE_WINDOW may carry
// a timestamp after the window).
struct Property {
    std::string bytes;
    int format{0};
};

std::optional<Property> read_property(::Display* x, XWindow window, Atom name, Atom type, long max_bytes,
                                      std::string* problem, bool whole = true) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int const status = XGetWindowProperty(x, window, name, 0, max_bytes / 4, False, type, &actual, &format,
                                          &items, &after, &data);
    std::optional<Property> found;
    if (status == Success && actual != None && (type == AnyPropertyType || actual == type) && data) {
        if (after > 0 && whole) {
            if (problem)
                *problem = fmt::format("longer than {} bytes", max_bytes);
        } else {
            std::size_t const unit = format == 32 ? sizeof(long) : std::size_t(format / 8);
            found = Property{std::string(reinterpret_cast<char const*>(data), items * unit), format};
        }
    }
    if (data)
        XFree(data);
    return found;
}

// The pid the X server knows for the client that made the window: true for any window of a local
// client, a drag's helper window included, where _NET_WM_PID is only what the client wrote.
int client_pid(::Display* x, XWindow window) {
    int event = 0, error = 0;
    if (!XResQueryExtension(x, &event, &error))
        return 0;
    XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(x, 1, &wanted, &count, &values) != Success)
        return 0;
    int pid = 0;
    for (long i = 0; i < count; ++i)
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID)
            pid = int(XResGetClientPid(&values[i]));
    XResClientIdsDestroy(count, values);
    return pid > 0 ? pid : 0;
}

std::optional<WindowOwner> owner_of(::Display* x, XWindow window, std::string how, std::string* problem) {
    WindowOwner owner;
    owner.how = std::move(how);
    std::string too_long;
    if (auto cls = read_property(x, window, XA_WM_CLASS, XA_STRING, max_class_bytes, &too_long)) {
        // "instance\0class\0"
        auto const& text = cls->bytes;
        auto const end = text.find('\0');
        owner.instance = text.substr(0, end);
        if (end != std::string::npos) {
            auto const rest = text.substr(end + 1);
            owner.class_name = rest.substr(0, rest.find('\0'));
        }
    } else if (!too_long.empty()) {
        if (problem)
            *problem = "the window's WM_CLASS is longer than " + std::to_string(max_class_bytes) + " bytes";
        return std::nullopt;
    }
    owner.pid = client_pid(x, window);
    if (owner.pid == 0)
        if (auto pid = read_property(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 4, nullptr,
                                     false);
            pid && pid->format == 32 && pid->bytes.size() >= sizeof(long)) {
            long value = 0;
            std::memcpy(&value, pid->bytes.data(), sizeof value);
            owner.pid = value > 0 && value < (1L << 22) ? int(value) : 0;
        }
    if (owner.pid == 0 && owner.instance.empty() && owner.class_name.empty()) {
        if (problem)
            *problem = "the window tells neither its process nor its class";
        return std::nullopt;
    }
    return owner;
}

// Xlib errors (a window gone between two requests) are trapped for the whole lookup.
template <typename F> auto trapped(std::string* problem, F&& lookup) -> decltype(lookup()) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    auto found = lookup();
    if (int const code = gdk_x11_display_error_trap_pop(display)) {
        if (problem)
            *problem = fmt::format("the window went away during the lookup (X error {})", code);
        return std::nullopt;
    }
    return found;
}

} // namespace

std::optional<WindowOwner> x11_active_window(std::string* problem) {
    ::Display* x = x_display();
    if (!x) {
        if (problem)
            *problem = "not an X11 display";
        return std::nullopt;
    }
    return trapped(problem, [&]() -> std::optional<WindowOwner> {
        // WINDOW by EWMH, but any 32-bit value is read: some managers write CARDINAL,
        // and xfwm4 a timestamp after the window.
        auto const active =
            read_property(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False),
                          AnyPropertyType, 4, nullptr, false);
        XWindow window = None;
        if (active && active->format == 32 && active->bytes.size() >= sizeof(long))
            std::memcpy(&window, active->bytes.data(), sizeof window);
        if (window == None) {
            if (problem)
                *problem = "the window manager names no focused window";
            return std::nullopt;
        }
        return owner_of(x, window, "the focused window", problem);
    });
}

std::optional<WindowOwner> x11_window_owner(GdkWindow* window, std::string how, std::string* problem) {
    ::Display* x = x_display();
    if (!x || !window || !GDK_IS_X11_WINDOW(window)) {
        if (problem)
            *problem = "not an X11 window";
        return std::nullopt;
    }
    XWindow const xid = gdk_x11_window_get_xid(window);
    return trapped(problem, [&] { return owner_of(x, xid, std::move(how), problem); });
}

std::optional<WindowOwner> x11_window_owner(unsigned long xid, std::string how, std::string* problem) {
    ::Display* x = x_display();
    if (!x) {
        if (problem)
            *problem = "not an X11 display";
        return std::nullopt;
    }
    if (xid == None) {
        if (problem)
            *problem = "no window named";
        return std::nullopt;
    }
    return trapped(problem, [&] { return owner_of(x, XWindow(xid), std::move(how), problem); });
}

HeldKeys x11_held_keys() {
    ::Display* x = x_display();
    if (!x)
        return {};
    XWindow root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return {}; // the pointer is on another screen: its state is not ours to read
    // Mod1 is Alt and Mod4 Super in every usual keymap.
    HeldKeys keys{0, true};
    if (mask & ShiftMask)
        keys.bits |= 1;
    if (mask & ControlMask)
        keys.bits |= 2;
    if (mask & Mod1Mask)
        keys.bits |= 4;
    if (mask & Mod4Mask)
        keys.bits |= 8;
    return keys;
}

} // namespace platform
