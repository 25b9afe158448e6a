// The Window seam on a GTK toplevel, and the steps that make one.
#include "platform/gtk/window.h"
#include "platform/gtk/x11_source.h"

#include "glib/ptr.h"
#include "platform/placement.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

// Equal minimum and maximum hints leave the window manager no size to offer but this one. Width
// and height are in GTK's logical pixels, which is why set_inner_size divides by the scale factor
// before calling it.
void pin_size(GtkWidget* window, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// GDK reports geometry in logical pixels, so each rectangle is multiplied by the integer scale
// factor to give device pixels. For example, at scale 2 a monitor at (1920,0) sized 1920×1080
// comes out at (3840,0) sized 3840×2160. A monitor with no model gets an empty name.
Monitor to_monitor(GdkMonitor* monitor) {
    Monitor m;
    int const scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &w);
    char const* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    m.position = {g.x * scale, g.y * scale};
    m.size = {g.width * scale, g.height * scale};
    m.work_position = {w.x * scale, w.y * scale};
    m.work_size = {w.width * scale, w.height * scale};
    m.scale_factor = scale;
    return m;
}

// Monitors come out in GDK's index order for the default display.
std::vector<Monitor> display_monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    return out;
}

// m_keep_whole is set only when always_on_top, visible_on_all_workspaces and transparent are all
// set. It alone decides whether keep_on_monitors and set_outer_position pull the window back onto
// a monitor.
GtkWindowImpl::GtkWindowImpl(WindowConfig const& config, GtkWidget* window, WebKitWebView* view,
                             WindowLinkPtr link, std::function<void(GtkWindowImpl*)> forget)
    : m_label(config.label), m_window(window), m_view(view), m_link(std::move(link)),
      m_forget(std::move(forget)), m_content_protected(config.content_protected),
      m_resizable(config.resizable), m_maximizable(config.maximizable), m_minimizable(config.minimizable),
      m_always_on_top(config.always_on_top),
      m_keep_whole(config.always_on_top && config.visible_on_all_workspaces && config.transparent) {
    // From here on, signal handlers reach this object through the link until it is cleared here or
    // in on_destroy.
    m_link->window = this;
}

GtkWindowImpl::~GtkWindowImpl() {
    // Handlers, replies and idle calls that outlive this object find no window, not a dangling one.
    if (m_link->window == this)
        m_link->window = nullptr;
    m_forget(this);
    // Detaching first nulls m_window, so when GTK emits destroy for this widget, on_destroy finds
    // the link already empty and does not run destroyed() again.
    if (GtkWidget* w = m_window) {
        detach();
        gtk_widget_destroy(w);
    }
}

void GtkWindowImpl::show() {
    // Every command on a dead window is quietly ignored, as are the checks below.
    if (!alive())
        return;
    gtk_widget_show_all(m_window);
    // Monitors may have gone while it was hidden.
    keep_on_monitors();
}
void GtkWindowImpl::hide() {
    if (alive())
        gtk_widget_hide(m_window);
}
bool GtkWindowImpl::is_visible() const {
    return alive() && gtk_widget_get_visible(m_window);
}
void GtkWindowImpl::set_focus() {
    if (alive())
        gtk_window_present(GTK_WINDOW(m_window));
}
void GtkWindowImpl::set_skip_taskbar(bool value) {
    if (!alive())
        return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(m_window), value);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(m_window), value);
}
void GtkWindowImpl::close() {
    if (!alive())
        return;
    // The flag tells surface_dropped that the coming delete-event is the program's own. Without
    // it, a layer surface would be placed again instead of closing.
    m_closing = true;
    // The same path as the user's close button: delete-event, then destroy.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The event holds its own reference to the GdkWindow, which gdk_event_free gives back along
    // with the event.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(m_window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}
void GtkWindowImpl::evaluate_script(std::string const& script) {
    // The script length is passed explicitly, and no callback is given, so any result or error is
    // discarded.
    if (alive())
        webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Boxes the callback so it can travel through the signal's gpointer. It is allocated in
// choose_file and freed in chooser_answered.
struct Choosing {
    FileChosen done;
};

void chooser_answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Adopts the Choosing allocated in choose_file, so it is freed whatever the response.
    std::unique_ptr<Choosing> choosing(static_cast<Choosing*>(data));
    std::optional<std::string> chosen;
    {
        // The reference held while it was shown, given back before the answer goes out.
        auto const chooser = glib::adopt(dialog);
        // Only an accepted dialog with a filename yields a path. Cancel, dismissal or a null
        // filename all answer with nullopt.
        if (response == GTK_RESPONSE_ACCEPT)
            if (glib::String const name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))})
                chosen = name.get();
    }
    choosing->done(std::move(chosen));
}

} // namespace

// GtkFileChooserNative is the desktop portal's chooser where the session has one, else GTK's own.
void GtkWindowImpl::choose_file(FileChoice const& choice, FileChosen done) {
    // A dead window still answers, with no file, so `done` is never left waiting.
    if (!alive())
        return done(std::nullopt);
    // An empty accept label is passed as null, which leaves GTK's default button text.
    auto* dialog =
        gtk_file_chooser_native_new(choice.title.c_str(), GTK_WINDOW(m_window),
                                    choice.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    choice.accept.empty() ? nullptr : choice.accept.c_str(), nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (choice.save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!choice.suggested_name.empty())
            gtk_file_chooser_set_current_name(chooser, choice.suggested_name.c_str());
    }
    // A filter is added only when a pattern is given. The extra "All files" filter lets the user
    // widen the choice again.
    if (!choice.filter_pattern.empty()) {
        auto* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, choice.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, choice.filter_pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        auto* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(chooser, all);
    }
    // The dialog's reference from gtk_file_chooser_native_new is released by the adopt in
    // chooser_answered. That is what keeps the dialog alive while it is shown.
    g_signal_connect(dialog, "response", G_CALLBACK(chooser_answered), new Choosing{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkWindowImpl::start_dragging() {
    if (!alive())
        return;
    // A layer surface is moved by LayerWindow, not by the window manager's move drag.
    if (m_layer) {
        m_layer->begin_drag();
        return;
    }
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a move with button 1 at the pointer's root position, stamped with the current event's
    // time.
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, gtk_get_current_event_time());
}
void GtkWindowImpl::toggle_maximize() {
    // A window that cannot be resized cannot be maximized either.
    if (!alive() || !m_resizable || !m_maximizable)
        return;
    // The current state comes from m_state, which holds whatever the last window-state-event
    // reported.
    set_maximized(!is_maximized());
}

std::string GtkWindowImpl::title() const {
    char const* t = alive() ? gtk_window_get_title(GTK_WINDOW(m_window)) : nullptr;
    return t ? t : "";
}
double GtkWindowImpl::scale_factor() const {
    // GDK's scale is an integer; it is returned as a double and is 1.0 once the window is gone.
    return alive() ? gtk_widget_get_scale_factor(m_window) : 1.0;
}

// Converts logical pixels to device pixels by the integer scale. Position scales x and y, any
// other T scales width and height. For example, Size{800,600} at scale 2 becomes {1600,1200}.
template <typename T> T GtkWindowImpl::scaled(T v) const {
    int const s = alive() ? gtk_widget_get_scale_factor(m_window) : 1;
    if constexpr (std::is_same_v<T, Position>)
        return {v.x * s, v.y * s};
    else
        return {v.width * s, v.height * s};
}

Position GtkWindowImpl::inner_position() const {
    if (m_layer)
        return scaled(m_layer->position());
    int x = 0, y = 0;
    // Origin of the client area in root coordinates; it stays (0,0) while the window is
    // unrealized.
    if (GdkWindow* w = gdk_window())
        gdk_window_get_origin(w, &x, &y);
    return scaled(Position{x, y});
}
Position GtkWindowImpl::outer_position() const {
    if (m_layer)
        return scaled(m_layer->position());
    GdkRectangle r{};
    // Frame extents include the window manager's decorations, so this can differ from
    // inner_position.
    if (GdkWindow* w = gdk_window())
        gdk_window_get_frame_extents(w, &r);
    return scaled(Position{r.x, r.y});
}
Size GtkWindowImpl::inner_size() const {
    if (!alive())
        return {};
    // Before realization there is no allocation yet, so the size GTK will ask for is used instead.
    if (!gtk_widget_get_realized(m_window)) {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
        return scaled(Size{w, h});
    }
    return scaled(Size{gtk_widget_get_allocated_width(m_window), gtk_widget_get_allocated_height(m_window)});
}
Size GtkWindowImpl::outer_size() const {
    GdkRectangle r{};
    // With no GdkWindow there is no frame, so the outer size falls back to the inner size.
    if (GdkWindow* w = gdk_window())
        gdk_window_get_frame_extents(w, &r);
    else
        return inner_size();
    return scaled(Size{r.width, r.height});
}
bool GtkWindowImpl::is_focused() const {
    return alive() && gtk_window_is_active(GTK_WINDOW(m_window));
}
bool GtkWindowImpl::is_decorated() const {
    return alive() && gtk_window_get_decorated(GTK_WINDOW(m_window));
}
bool GtkWindowImpl::is_closable() const {
    return alive() && gtk_window_get_deletable(GTK_WINDOW(m_window));
}
bool GtkWindowImpl::is_enabled() const {
    return alive() && gtk_widget_get_sensitive(m_window);
}

Theme GtkWindowImpl::theme() const {
    gboolean dark = FALSE;
    // This reads the application-wide dark-theme preference, not anything set on this window.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? Theme::Dark : Theme::Light;
}

std::optional<Monitor> GtkWindowImpl::current_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* w = gdk_window())
        monitor = gdk_display_get_monitor_at_window(display, w);
    // An unrealized window has no monitor of its own, so the display's first monitor stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return to_monitor(monitor);
}

void GtkWindowImpl::set_inner_size(Size size) {
    if (!alive())
        return;
    double const scale = scale_factor();
    // The request is in device pixels and is truncated to logical ones. For example, 1601×1201 at
    // scale 2 becomes 800×600.
    int const width = static_cast<int>(size.width / scale);
    int const height = static_cast<int>(size.height / scale);
    // A window the user may not resize is pinned by its hints; the program still may.
    if (!m_resizable)
        pin_size(m_window, width, height);
    gtk_window_resize(GTK_WINDOW(m_window), width, height);
}
void GtkWindowImpl::set_outer_position(Position p) {
    if (!alive())
        return;
    // The whole-window correction works in device pixels, so it runs before the division by scale.
    // For example, (3001,100) at scale 2 then becomes (1500,50).
    if (m_keep_whole && !m_layer)
        if (auto whole = place_on_monitors(p, outer_size(), display_monitors()))
            p = *whole;
    double const scale = scale_factor();
    Position const logical{static_cast<int>(p.x / scale), static_cast<int>(p.y / scale)};
    if (m_layer)
        m_layer->move_to(logical);
    else
        gtk_window_move(GTK_WINDOW(m_window), logical.x, logical.y);
}
void GtkWindowImpl::set_title(std::string const& t) {
    if (alive())
        gtk_window_set_title(GTK_WINDOW(m_window), t.c_str());
}
void GtkWindowImpl::set_minimized(bool value) {
    if (!alive())
        return;
    value ? gtk_window_iconify(GTK_WINDOW(m_window)) : gtk_window_deiconify(GTK_WINDOW(m_window));
}
void GtkWindowImpl::set_maximized(bool value) {
    if (!alive())
        return;
    value ? gtk_window_maximize(GTK_WINDOW(m_window)) : gtk_window_unmaximize(GTK_WINDOW(m_window));
}
void GtkWindowImpl::set_decorations(bool value) {
    if (alive())
        gtk_window_set_decorated(GTK_WINDOW(m_window), value);
}
void GtkWindowImpl::set_fullscreen(bool value) {
    if (!alive())
        return;
    value ? gtk_window_fullscreen(GTK_WINDOW(m_window)) : gtk_window_unfullscreen(GTK_WINDOW(m_window));
}
void GtkWindowImpl::center() {
    if (!alive())
        return;
    if (m_layer) {
        m_layer->center();
        return;
    }
    auto monitor = current_monitor();
    if (!monitor)
        return;
    auto const outer = outer_size();
    // Centres on the work area, not the full monitor, in device pixels on both sides. For example,
    // a work area at (0,32) sized 1920×1048 and an 800×600 window give (560,256).
    set_outer_position({monitor->work_position.x + (monitor->work_size.width - outer.width) / 2,
                        monitor->work_position.y + (monitor->work_size.height - outer.height) / 2});
}

void GtkWindowImpl::keep_on_monitors() {
    // A layer surface is kept on its output by the compositor and its margins.
    if (!m_keep_whole || m_layer || !gdk_window())
        return;
    // Moves with gtk_window_move directly, converting back to logical pixels, and only when
    // place_on_monitors returns a place.
    auto const at = outer_position();
    if (auto whole = place_on_monitors(at, outer_size(), display_monitors()))
        gtk_window_move(GTK_WINDOW(m_window), static_cast<int>(whole->x / scale_factor()),
                        static_cast<int>(whole->y / scale_factor()));
}

std::optional<Position> GtkWindowImpl::moved() {
    auto const now = outer_position();
    // The first call always reports. After that, a report comes only when x or y differs from the
    // last one reported.
    if (m_last_position && m_last_position->x == now.x && m_last_position->y == now.y)
        return std::nullopt;
    m_last_position = now;
    return now;
}

void GtkWindowImpl::make_layer(std::string const& name_space, std::function<void()> moved) {
    // The layer must be made before the window is realized.
    m_layer = std::make_unique<LayerWindow>(GTK_WINDOW(m_window), name_space, std::move(moved));
}
bool GtkWindowImpl::surface_dropped() {
    // The flag is cleared on every call, so one close() excuses only one delete-event.
    bool const ours = std::exchange(m_closing, false);
    if (!m_layer || ours)
        return false;
    // Returning true makes on_delete stop the deletion, so the surface survives its output going
    // away.
    m_layer->place_again();
    return true;
}

void GtkWindowImpl::destroyed() {
    // Called from on_destroy after the link has been cleared. The host is told only after this
    // returns.
    detach();
    m_forget(this);
}
void GtkWindowImpl::detach() {
    // The layer goes first, while the widget pointer it was built on is still set.
    m_layer.reset();
    m_window = nullptr;
    m_view = nullptr;
}

gulong connect_linked(gpointer instance, char const* signal, GCallback handler, WindowLinkPtr const& link) {
    // The connection owns its reference from here on and gives it back when it is disconnected.
    auto const owned = glib::owned<WindowLinkPtr>(link);
    // Each connection carries its own WindowLinkPtr, so the link outlives the window for as long
    // as any handler can still fire.
    return g_signal_connect_data(instance, signal, handler, owned.data, owned.closure_destroy,
                                 GConnectFlags(0));
}

GtkWidget* create_toplevel(WindowConfig const& config, Toplevel const& how) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, how.title.c_str());
    // Default size and pinned size are in logical pixels, cast from the configured values.
    gtk_window_set_default_size(gw, static_cast<int>(config.width), static_cast<int>(config.height));
    // set_resizable(FALSE) sizes the window to the web view's natural size (200×200), so the size
    // is pinned by geometry hints instead, which window managers honour as not resizable.
    if (!config.resizable)
        pin_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_deletable(gw, config.closable);
    gtk_window_set_keep_above(gw, config.always_on_top);
    gtk_window_set_keep_below(gw, config.always_on_bottom);
    if (config.visible_on_all_workspaces)
        gtk_window_stick(gw);
    gtk_window_set_skip_taskbar_hint(gw, how.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, how.skip_taskbar);
    gtk_window_set_focus_on_map(gw, config.focus);
    // A layer surface is centred by the compositor; asked to place itself, it never paints.
    if (config.center && !how.layer)
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (config.transparent) {
        // Transparency needs an RGBA visual when the screen offers one, and app-paintable so GTK
        // leaves the background unpainted.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    return window;
}

void hold_view(GtkWidget* window, WebKitWebView* view, WindowConfig const& config) {
    if (config.transparent) {
        GdkRGBA const clear{0, 0, 0, 0};
        // A fully transparent view background lets the RGBA toplevel show through.
        webkit_web_view_set_background_color(view, &clear);
    }
    if (config.drag_drop_enabled) {
        // The native side takes drops over this window; its page never sees them.
        gtk_drag_dest_unset(GTK_WIDGET(view));
        // The toplevel accepts drops of URIs and text as copies, with GTK's default handling.
        gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_add_uri_targets(window);
        gtk_drag_dest_add_text_targets(window);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

void report_move(WindowLink& link) {
    if (auto* w = link.live())
        if (auto position = w->moved())
            link.host.window_moved(link.label, *position);
}

namespace {

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Returning FALSE in this and the other event handlers lets GTK's own handling continue.
    if (auto* w = linked(data).live())
        w->track_state(event->new_window_state);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    report_move(linked(data));
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& link = linked(data);
    auto* w = link.live();
    if (!w)
        return FALSE;
    // A compositor-dropped layer surface was placed again, so the deletion is stopped.
    if (w->surface_dropped())
        return TRUE;
    // With hide-on-close set, the deletion is stopped and the window only hidden.
    if (w->hides_on_close()) {
        w->hide();
        // Told after the hide, so what it answered with (the picker's next link) may show it again.
        link.host.window_close_requested(link.label);
        return TRUE;
    }
    // Otherwise the host is told, and returning FALSE lets GTK go on to destroy the window.
    link.host.window_close_requested(link.label);
    return FALSE;
}

// window.close() from the page and a WebDriver session closing the window end here.
void on_view_close(WebKitWebView* view, gpointer data) {
    // The host hears of it only while the window is live. The toplevel is destroyed either way.
    auto& link = linked(data);
    if (link.live())
        link.host.window_close_requested(link.label);
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Before the web view takes the drop: where it came from and the keys held as it landed.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    // On a display that is not X11, origin.source stays empty with its problem filled in, and the
    // held keys stay at their defaults.
    if (auto* w = linked(data).live()) {
        DropOrigin origin;
        origin.source =
            x11_window_owner(gdk_drag_context_get_source_window(context), "the drag source", &origin.problem);
        origin.keys = x11_held_keys();
        w->dropped(std::move(origin));
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& link = linked(data);
    auto* w = link.live();
    if (!w)
        return;
    // The link is cleared before destroyed() runs, so nothing reaching the link afterwards finds
    // this window. The host is told last.
    link.window = nullptr;
    w->destroyed();
    link.host.window_destroyed(link.label);
}

} // namespace

void connect_window_signals(GtkWindowImpl& impl, WindowLinkPtr const& link) {
    GtkWidget* window = impl.widget();
    // Each of the six connections takes its own reference to the link.
    connect_linked(window, "window-state-event", G_CALLBACK(on_state), link);
    connect_linked(window, "configure-event", G_CALLBACK(on_configure), link);
    connect_linked(window, "delete-event", G_CALLBACK(on_delete), link);
    connect_linked(impl.view(), "close", G_CALLBACK(on_view_close), link);
    connect_linked(impl.view(), "drag-drop", G_CALLBACK(on_drag_drop), link);
    connect_linked(window, "destroy", G_CALLBACK(on_destroy), link);
}

void show_first(GtkWindowImpl& impl, WindowConfig const& config, WindowLinkPtr const& link, bool layer) {
    GtkWidget* window = impl.widget();
    // Maximize and fullscreen are requested before the window is first shown.
    if (config.maximized)
        gtk_window_maximize(GTK_WINDOW(window));
    if (config.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(window));
    if (config.visible && layer) {
        // Shown once its creator has placed it: a layer surface moved to another output after it
        // was first shown would be made anew, and the new one never paints.
        auto const owned = glib::owned<WindowLinkPtr>(link);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                // Does nothing if the window died or was shown before the idle call ran.
                if (auto* w = linked(data).live(); w && !w->is_visible()) {
                    w->show();
                    w->set_focus();
                }
                return G_SOURCE_REMOVE;
            },
            owned.data, owned.destroy);
    } else if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus)
            gtk_window_present(GTK_WINDOW(window));
    } else {
        // A hidden window is still realized, so it has a GdkWindow for position, frame and monitor
        // queries.
        gtk_widget_realize(window);
    }
}

} // namespace platform
