/*
 * Runs a GTK window as a gtk-layer-shell overlay surface and gives it the positioning a layer
 * surface lacks. Position is kept either as left and top margins anchored on one monitor, or with
 * no anchors, which leaves the compositor to centre it. move_to, center and set_margins switch
 * between these, and m_moved hears of each change. Dragging is done by hand: begin_drag grabs the
 * pointer, on_motion rewrites the margins, and a release or end_drag lets go. Pointer crossings
 * toggle keyboard access, and place_again recovers from an output that went away.
 */
#include "platform/gtk/layer_window.h"

#include "core/logging.h"

#include <fmt/format.h>
#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <utility>

namespace platform {
namespace {

GdkRectangle geometry(GdkMonitor* m) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    return g;
}

bool contains(GdkRectangle const& g, int x, int y) {
    // A half-open test: for g.x 0 and width 1920, x from 0 to 1919 is inside.
    return x >= g.x && y >= g.y && x < g.x + g.width && y < g.y + g.height;
}

bool still_there(GdkDisplay* display, GdkMonitor* m) {
    // A monitor that gtk-layer-shell still holds may belong to an output that is gone; only one
    // the display still lists is trusted.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (gdk_display_get_monitor(display, i) == m)
            return true;
    return false;
}

} // namespace

bool layer_shell_available() {
    // Needs both a Wayland display and a compositor that supports the layer shell.
    return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) && gtk_layer_is_supported();
}

LayerWindow::LayerWindow(GtkWindow* window, std::string const& name_space, std::function<void()> moved)
    : m_window(window), m_moved(std::move(moved)) {
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, name_space.c_str());
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    // The keyboard only while the pointer is on the zone (a click then focuses it for Ctrl+V):
    // sway 1.7 gives an on-demand surface the keyboard as it maps and keeps it there, so no window
    // could be typed into while the zone is shown.
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    // Margins count from the output's edge, not from what panels keep for themselves.
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_widget_add_events(GTK_WIDGET(window), GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK |
                                                  GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    // Each handler receives this as its data, so the destructor disconnects all of them.
    m_motion_handler = g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), this);
    m_release_handler = g_signal_connect(window, "button-release-event", G_CALLBACK(on_release), this);
    m_enter_handler = g_signal_connect(window, "enter-notify-event", G_CALLBACK(on_crossing), this);
    m_leave_handler = g_signal_connect(window, "leave-notify-event", G_CALLBACK(on_crossing), this);
    // A web view on a freshly made layer surface paints nothing until the surface is mapped a
    // second time (WebKitGTK 2.50 with gtk-layer-shell 0.8): the first map is followed by another.
    m_map_handler = g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), this);
    // Unanchored, the compositor centres the surface on its output.
}

gboolean LayerWindow::on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<LayerWindow*>(data);
    // Disconnected at once, so the workaround runs for the first map only.
    g_signal_handler_disconnect(widget, self->m_map_handler);
    self->m_map_handler = 0;
    // Deferred to idle so the hide and show come after this map event has been handled. The source
    // id is kept so the destructor can remove the source if the window goes first.
    self->m_remap_source = g_idle_add(
        +[](gpointer d) -> gboolean {
            auto* layer = static_cast<LayerWindow*>(d);
            layer->m_remap_source = 0;
            GtkWidget* w = GTK_WIDGET(layer->m_window);
            // A window that was hidden in the meantime is not shown again.
            if (gtk_widget_get_visible(w)) {
                gtk_widget_hide(w);
                gtk_widget_show(w);
            }
            return G_SOURCE_REMOVE;
        },
        self);
    return FALSE;
}

gboolean LayerWindow::on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    // Moving onto the web view's own window inside the zone is no leaving.
    if (event->detail == GDK_NOTIFY_INFERIOR)
        return FALSE;
    auto* self = static_cast<LayerWindow*>(data);
    // Keyboard on demand while the pointer is inside the zone, none once it leaves.
    gtk_layer_set_keyboard_mode(self->m_window, event->type == GDK_ENTER_NOTIFY
                                                    ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                    : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    return FALSE;
}

LayerWindow::~LayerWindow() {
    // Removes the monitor-added handler that place_again may have left on the display, which
    // carries this as its data.
    g_signal_handlers_disconnect_by_data(gtk_widget_get_display(GTK_WIDGET(m_window)), this);
    if (m_replace_source)
        g_source_remove(m_replace_source);
    if (m_remap_source)
        g_source_remove(m_remap_source);
    if (m_map_handler)
        g_signal_handler_disconnect(m_window, m_map_handler);
    if (m_paint_handler)
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(m_window)))
            g_signal_handler_disconnect(clock, m_paint_handler);
    // These four handlers are always connected by the constructor, so they are disconnected
    // without a check.
    g_signal_handler_disconnect(m_window, m_motion_handler);
    g_signal_handler_disconnect(m_window, m_release_handler);
    g_signal_handler_disconnect(m_window, m_enter_handler);
    g_signal_handler_disconnect(m_window, m_leave_handler);
}

// Tries, in order: the output gtk-layer-shell was given, if it is still listed; the output GDK
// finds under the window; the first output; and null when there are no outputs.
GdkMonitor* LayerWindow::monitor() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    if (GdkMonitor* m = gtk_layer_get_monitor(m_window); m && still_there(display, m))
        return m;
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(m_window)))
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, w))
            return m;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

Position LayerWindow::position() const {
    GdkMonitor* m = monitor();
    if (!m)
        return {};
    auto const g = geometry(m);
    // Anchored: the monitor origin plus the margins. Unanchored: the compositor centres the
    // surface, so the same centring is computed. A 400×300 window on a 1920×1080 output at 0,0
    // gives (760, 390).
    if (m_anchored)
        return {g.x + gtk_layer_get_margin(m_window, GTK_LAYER_SHELL_EDGE_LEFT),
                g.y + gtk_layer_get_margin(m_window, GTK_LAYER_SHELL_EDGE_TOP)};
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    return {g.x + (g.width - width) / 2, g.y + (g.height - height) / 2};
}

void LayerWindow::set_margins(GdkMonitor* m, int left, int top) {
    auto const g = geometry(m);
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    // Wholly on the output: a surface hanging off its edge could not be grabbed back.
    left = std::clamp(left, 0, std::max(0, g.width - width));
    top = std::clamp(top, 0, std::max(0, g.height - height));
    // The monitor is set only when it differs from the current one.
    if (gtk_layer_get_monitor(m_window) != m)
        gtk_layer_set_monitor(m_window, m);
    gtk_layer_set_anchor(m_window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_anchor(m_window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_margin(m_window, GTK_LAYER_SHELL_EDGE_LEFT, left);
    gtk_layer_set_margin(m_window, GTK_LAYER_SHELL_EDGE_TOP, top);
    // From here on, position() reads the margins instead of computing the centre.
    m_anchored = true;
}

void LayerWindow::move_to(Position p) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    // The output under the top-left corner, else one under any other corner.
    GdkMonitor* target = nullptr;
    // Corner offsets within the window; width - 1 is its last column.
    std::pair<int, int> const corners[] = {{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}};
    for (auto [dx, dy] : corners) {
        for (int i = 0; !target && i < gdk_display_get_n_monitors(display); ++i)
            if (contains(geometry(gdk_display_get_monitor(display, i)), p.x + dx, p.y + dy))
                target = gdk_display_get_monitor(display, i);
        if (target)
            break;
    }
    // When no corner lies on any output, the window is centred instead; center also calls m_moved.
    if (!target) {
        center();
        return;
    }
    auto const g = geometry(target);
    // Margins are measured from the target's origin: p (2000, 100) on an output at x 1920, y 0
    // gives left 80 and top 100.
    set_margins(target, p.x - g.x, p.y - g.y);
    if (m_moved)
        m_moved();
}

void LayerWindow::center() {
    gtk_layer_set_anchor(m_window, GTK_LAYER_SHELL_EDGE_LEFT, FALSE);
    gtk_layer_set_anchor(m_window, GTK_LAYER_SHELL_EDGE_TOP, FALSE);
    gtk_layer_set_margin(m_window, GTK_LAYER_SHELL_EDGE_LEFT, 0);
    gtk_layer_set_margin(m_window, GTK_LAYER_SHELL_EDGE_TOP, 0);
    m_anchored = false;
    if (m_moved)
        m_moved();
}

void LayerWindow::begin_drag() {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkWindow* surface = gtk_widget_get_window(widget);
    // There is no surface before the window is realised, and a call made during a drag is ignored.
    if (!surface || m_dragging)
        return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(surface, pointer, &x, &y, &mask);
    // The press that asked for this may already be over.
    if (!(mask & GDK_BUTTON1_MASK))
        return;
    // Layer surfaces have no interactive move: the pointer's motion moves the margins.
    if (gdk_seat_grab(seat, surface, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr,
                      nullptr) != GDK_GRAB_SUCCESS)
        return;
    GdkMonitor* m = monitor();
    if (!m) {
        gdk_seat_ungrab(seat);
        return;
    }
    auto const g = geometry(m);
    // Turns the current position into margins, so a centred window becomes anchored at the same
    // spot before motion starts changing the margins.
    auto const at = position();
    set_margins(m, at.x - g.x, at.y - g.y);
    m_dragging = true;
    // The grip is the pointer's position within the surface when the drag began.
    m_grip = {x, y};
    m_drawn = {gtk_layer_get_margin(m_window, GTK_LAYER_SHELL_EDGE_LEFT),
               gtk_layer_get_margin(m_window, GTK_LAYER_SHELL_EDGE_TOP)};
    // The after-paint handler updates m_drawn as each frame is drawn, for as long as the drag
    // lasts.
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget); clock && !m_paint_handler)
        m_paint_handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(on_painted), this);
}

void LayerWindow::on_painted(LayerWindow* self) {
    // Records the margins of the frame now on screen, which is the surface that motion coordinates
    // refer to.
    self->m_drawn = {gtk_layer_get_margin(self->m_window, GTK_LAYER_SHELL_EDGE_LEFT),
                     gtk_layer_get_margin(self->m_window, GTK_LAYER_SHELL_EDGE_TOP)};
}

gboolean LayerWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<LayerWindow*>(data);
    if (!self->m_dragging)
        return FALSE;
    GdkMonitor* m = self->monitor();
    // Returning TRUE keeps drag motion from the web view even when there is no output to place on.
    if (!m)
        return TRUE;
    // Motion coordinates are relative to the surface as last drawn, so the pointer's offset from
    // the grip is added to that frame's margins. A drawn left of 100, a grip x of 20 and an event
    // x of 35 give left 115, which keeps the grip point under the pointer.
    int const left = self->m_drawn.x + static_cast<int>(event->x) - self->m_grip.x;
    int const top = self->m_drawn.y + static_cast<int>(event->y) - self->m_grip.y;
    self->set_margins(m, left, top);
    return TRUE;
}

gboolean LayerWindow::on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<LayerWindow*>(data);
    // Only a release of button 1 during a drag ends it; every other release passes through to the
    // window.
    if (!self->m_dragging || event->button != 1)
        return FALSE;
    self->end_drag();
    return TRUE;
}

void LayerWindow::end_drag() {
    m_dragging = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(m_window))));
    if (m_paint_handler) {
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(m_window)))
            g_signal_handler_disconnect(clock, m_paint_handler);
        m_paint_handler = 0;
    }
    // Notifies once, at the end of the drag, rather than on every motion.
    if (m_moved)
        m_moved();
}

void LayerWindow::place_again() {
    // Calls made while a placement is already pending merge into that one.
    if (m_replace_source)
        return;
    // The drag is ended first, so the grab and the paint handler do not outlive the surface.
    if (m_dragging)
        end_drag();
    // After the toolkit has let go of the output that went away.
    m_replace_source = g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<LayerWindow*>(data);
            self->m_replace_source = 0;
            GtkWidget* widget = GTK_WIDGET(self->m_window);
            GdkDisplay* display = gtk_widget_get_display(widget);
            bool const shown = gtk_widget_get_visible(widget);
            // The output it was on is the one that went, even while the toolkit still lists it.
            GdkMonitor* gone = self->monitor();
            auto const at = self->position();
            // Hiding the window and clearing its monitor lets the surface be made afresh when it
            // is shown again.
            gtk_widget_hide(widget);
            gtk_layer_set_monitor(self->m_window, nullptr);
            GdkMonitor* keep = nullptr;
            // Looks for another output that contains the old top-left corner.
            for (int i = 0; !keep && i < gdk_display_get_n_monitors(display); ++i)
                if (auto* m = gdk_display_get_monitor(display, i);
                    m != gone && contains(geometry(m), at.x, at.y))
                    keep = m;
            // Handles the cases where no output remains, or the only one left is the one that
            // went. A hidden window stays hidden, and nothing waits for a new output.
            if (gdk_display_get_n_monitors(display) == 0 ||
                (gdk_display_get_n_monitors(display) == 1 && gdk_display_get_monitor(display, 0) == gone)) {
                // No output to be on: back once one comes.
                if (shown)
                    g_signal_connect_swapped(display, "monitor-added",
                                             G_CALLBACK(+[](LayerWindow* w, GdkMonitor*) {
                                                 // Removes every display handler that has this window
                                                 // as its data, itself included, so it runs once.
                                                 g_signal_handlers_disconnect_by_data(
                                                     gtk_widget_get_display(GTK_WIDGET(w->m_window)), w);
                                                 w->center();
                                                 gtk_widget_show_all(GTK_WIDGET(w->m_window));
                                             }),
                                             self);
                return G_SOURCE_REMOVE;
            }
            // With an output under the old corner, the window returns to the same spot; otherwise
            // it is unanchored.
            if (keep)
                self->move_to(at);
            else
                self->center(); // on whichever output the compositor gives it
            core::logging::info("platform",
                                "the compositor closed the drop zone's surface (its output went away); "
                                "it is shown again on a remaining output");
            // Only a window that was visible before is shown again.
            if (shown)
                gtk_widget_show_all(widget);
            return G_SOURCE_REMOVE;
        },
        this);
}

} // namespace platform
