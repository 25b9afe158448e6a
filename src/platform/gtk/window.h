#pragma once

#include "platform/gtk/layer_window.h"
#include "platform/platform.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A window the user may not resize keeps this size through its geometry hints.
void pin_size(GtkWidget* window, int width, int height);
Monitor to_monitor(GdkMonitor*);
std::vector<Monitor> display_monitors();

struct WindowLink;
using WindowLinkPtr = std::shared_ptr<WindowLink>;

// A toplevel holding one web view. The native window may go first (the user closed it): the object
// then stays, detached, until its owner lets it go.
class GtkWindowImpl final : public Window {
  public:
    // `forget` runs once the native window is gone or this object is, whichever comes first; the
    // link points here until then.
    GtkWindowImpl(WindowConfig const& config, GtkWidget* window, WebKitWebView* view, WindowLinkPtr link,
                  std::function<void(GtkWindowImpl*)> forget);
    ~GtkWindowImpl() override;
    GtkWindowImpl(GtkWindowImpl const&) = delete;
    GtkWindowImpl& operator=(GtkWindowImpl const&) = delete;

    std::string const& label() const override { return m_label; }
    void show() override;
    void hide() override;
    bool is_visible() const override;
    void set_focus() override;
    // X11 and Wayland offer no way to keep a window out of screen captures; the flag is kept.
    void set_content_protected(bool value) override { m_content_protected = value; }
    bool is_content_protected() const override { return m_content_protected; }
    void set_hide_on_close(bool value) override { m_hide_on_close = value; }
    bool hides_on_close() const override { return m_hide_on_close; }
    std::optional<DropOrigin> take_drop_origin() override {
        return std::exchange(m_drop_origin, std::nullopt);
    }
    void dropped(DropOrigin origin) { m_drop_origin = std::move(origin); }
    void set_skip_taskbar(bool value) override;
    void close() override;
    void evaluate_script(std::string const& script) override;
    void choose_file(FileChoice const&, FileChosen done) override;

    void start_dragging() override;
    void toggle_maximize() override;

    std::string title() const override;
    double scale_factor() const override;
    Position inner_position() const override;
    Position outer_position() const override;
    Size inner_size() const override;
    Size outer_size() const override;
    bool is_fullscreen() const override { return m_state & GDK_WINDOW_STATE_FULLSCREEN; }
    bool is_maximized() const override { return m_state & GDK_WINDOW_STATE_MAXIMIZED; }
    bool is_minimized() const override { return m_state & GDK_WINDOW_STATE_ICONIFIED; }
    bool is_focused() const override;
    bool is_decorated() const override;
    bool is_resizable() const override { return m_resizable; }
    bool is_maximizable() const override { return m_maximizable; }
    bool is_minimizable() const override { return m_minimizable; }
    bool is_closable() const override;
    bool is_enabled() const override;
    bool is_always_on_top() const override { return m_always_on_top; }
    Theme theme() const override;
    std::optional<Monitor> current_monitor() const override;

    void set_inner_size(Size size) override;
    void set_outer_position(Position p) override;
    void set_title(std::string const& t) override;
    void set_minimized(bool value) override;
    void set_maximized(bool value) override;
    void set_decorations(bool value) override;
    void set_fullscreen(bool value) override;
    void center() override;

    // The floating zone is always seen whole: moved wholly onto the nearest monitor when it is not
    // (a monitor unplugged, a saved place on one that is gone). Other windows are left alone.
    void keep_on_monitors();

    void track_state(GdkWindowState state) { m_state = state; }
    // Configure events also come for resizes and restacking; only a changed position is a move.
    std::optional<Position> moved();

    // Floats as a layer surface (before the window is realized).
    void make_layer(std::string const& name_space, std::function<void()> moved);
    // The compositor, not the program, closed a layer surface: its output went away.
    bool surface_dropped();

    bool alive() const { return m_window != nullptr; }
    // The native window was destroyed: nothing here touches it again.
    void destroyed();
    WebKitWebView* view() const { return m_view; }
    GtkWidget* widget() const { return m_window; }

  private:
    void detach();
    GdkWindow* gdk_window() const { return alive() ? gtk_widget_get_window(m_window) : nullptr; }
    template <typename T> T scaled(T v) const;

    std::string m_label;
    GtkWidget* m_window;
    WebKitWebView* m_view;
    WindowLinkPtr m_link;
    std::function<void(GtkWindowImpl*)> m_forget;
    bool m_content_protected;
    bool m_hide_on_close{false};
    bool m_resizable;
    bool m_maximizable;
    bool m_minimizable;
    bool m_always_on_top;
    bool m_keep_whole;
    GdkWindowState m_state{};
    std::optional<Position> m_last_position;
    std::unique_ptr<LayerWindow> m_layer;
    bool m_closing{false};
    std::optional<DropOrigin> m_drop_origin;
};

// What a window's signal handlers reach: the host, and the window until its native side is
// destroyed. Every connection holds a reference, so whichever object goes last frees it.
// Every window's page is in one web process, so its ending is judged once for all of them.
struct CrashGuard {
    gint64 reloaded_at{0}; // monotonic µs of the last reload after the process ended, or a restart
    bool judging{false};   // the views are still hearing of the same ending
    bool reload{true};     // what was decided for it
};

struct WindowLink {
    Host& host;
    std::string label;
    GtkWindowImpl* window{nullptr};
    std::shared_ptr<CrashGuard> guard;

    // The window while its native side is still there, else null.
    GtkWindowImpl* live() const { return window && window->alive() ? window : nullptr; }
};

// Connects `handler` with its own reference to `link` as user data (a `WindowLinkPtr*`), released
// with the connection.
gulong connect_linked(gpointer instance, char const* signal, GCallback handler, WindowLinkPtr const& link);
inline WindowLink& linked(gpointer data) {
    return **static_cast<WindowLinkPtr*>(data);
}

// How a new toplevel looks and behaves before it holds its view.
struct Toplevel {
    std::string title;
    bool skip_taskbar{false};
    bool layer{false}; // becomes a layer surface
};
GtkWidget* create_toplevel(WindowConfig const& config, Toplevel const& how);
// Puts the view into the window: its background, and who takes drops.
void hold_view(GtkWidget* window, WebKitWebView* view, WindowConfig const& config);
// Tells the host when the window's position changed.
void report_move(WindowLink& link);
// The window's signals: state, moves, closing and destruction, reported to the host.
void connect_window_signals(GtkWindowImpl& impl, WindowLinkPtr const& link);
// Shows the window as its configuration asks, or only realizes it.
void show_first(GtkWindowImpl& impl, WindowConfig const& config, WindowLinkPtr const& link, bool layer);

} // namespace platform
