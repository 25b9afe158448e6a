#pragma once

#include "platform/platform.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace platform {

// Whether windows can become layer-shell surfaces: a Wayland display whose compositor offers it.
bool layer_shell_available();

// A window made an overlay-layer surface: above every window, on every workspace, focused only when
// clicked. Its place is its margins from the top-left corner of an output; positions here are in
// the toolkit's logical pixels, in the desktop layout.
class LayerWindow {
  public:
    // Before the window is realized. `moved` runs when the program itself moved it.
    LayerWindow(GtkWindow* window, std::string const& name_space, std::function<void()> moved);
    ~LayerWindow();
    LayerWindow(LayerWindow const&) = delete;
    LayerWindow& operator=(LayerWindow const&) = delete;

    Position position() const;
    void move_to(Position);
    void center();
    // Follows the pointer while the primary button stays down.
    void begin_drag();
    // The compositor dropped the surface (its output went away): shown again on one that remains.
    void place_again();

  private:
    GdkMonitor* monitor() const;
    void set_margins(GdkMonitor*, int left, int top);
    static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
    static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_crossing(GtkWidget*, GdkEventCrossing*, gpointer self);
    static void on_painted(LayerWindow* self);
    static gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer self);
    void end_drag();

    GtkWindow* m_window;
    std::function<void()> m_moved;
    bool m_anchored{false};
    // While dragging: where in the surface the pointer took hold, and the margins the compositor
    // last drew with (pointer events until then are relative to those).
    bool m_dragging{false};
    Position m_grip;
    Position m_drawn;
    gulong m_motion_handler{0};
    gulong m_release_handler{0};
    gulong m_enter_handler{0};
    gulong m_leave_handler{0};
    gulong m_paint_handler{0};
    guint m_replace_source{0};
    gulong m_map_handler{0};
    guint m_remap_source{0};
};

} // namespace platform
