// GTK 3 + WebKitGTK 4.1 backend of the platform seam.
#include "platform/platform.h"

#include "core/logging.h"
#include "platform/gtk/console_echo.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/layer_window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <set>
#include <utility>

namespace platform {
namespace {

constexpr char const* message_handler_name = "larkGate";

template <typename T> struct GObjectDeleter {
    void operator()(T* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c < 0x20)
            out += fmt::format("\\u{:04x}", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class GtkPlatform;

void pin_size(GtkWidget* window, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

class GtkWindowImpl final : public Window {
  public:
    GtkWindowImpl(GtkPlatform& platform, WindowConfig const& config, GtkWidget* window,
                  WebKitWebView* view)
        : m_platform(platform), m_label(config.label), m_window(window), m_view(view),
          m_content_protected(config.content_protected), m_resizable(config.resizable),
          m_maximizable(config.maximizable), m_minimizable(config.minimizable),
          m_always_on_top(config.always_on_top) {}
    ~GtkWindowImpl() override;

    std::string const& label() const override { return m_label; }
    void show() override {
        if (alive())
            gtk_widget_show_all(m_window);
    }
    void hide() override {
        if (alive())
            gtk_widget_hide(m_window);
    }
    bool is_visible() const override { return alive() && gtk_widget_get_visible(m_window); }
    void set_focus() override {
        if (alive())
            gtk_window_present(GTK_WINDOW(m_window));
    }
    // X11 and Wayland offer no way to keep a window out of screen captures; the flag is kept.
    void set_content_protected(bool value) override { m_content_protected = value; }
    bool is_content_protected() const override { return m_content_protected; }
    void set_hide_on_close(bool value) override { m_hide_on_close = value; }
    bool hides_on_close() const override { return m_hide_on_close; }
    void set_skip_taskbar(bool value) override {
        if (!alive())
            return;
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(m_window), value);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(m_window), value);
    }
    void close() override {
        if (!alive())
            return;
        m_closing = true;
        // The same path as the user's close button: delete-event, then destroy.
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(m_window)));
        event->any.send_event = TRUE;
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    void evaluate_script(std::string const& script) override {
        if (alive())
            webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void start_dragging() override {
        if (!alive())
            return;
        if (m_layer) {
            m_layer->begin_drag();
            return;
        }
        GdkDisplay* display = gtk_widget_get_display(m_window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, gtk_get_current_event_time());
    }
    void toggle_maximize() override {
        // A window that cannot be resized cannot be maximized either.
        if (!alive() || !m_resizable || !m_maximizable)
            return;
        set_maximized(!is_maximized());
    }

    std::string title() const override {
        char const* t = alive() ? gtk_window_get_title(GTK_WINDOW(m_window)) : nullptr;
        return t ? t : "";
    }
    double scale_factor() const override { return alive() ? gtk_widget_get_scale_factor(m_window) : 1.0; }
    Position inner_position() const override {
        if (m_layer)
            return scaled(m_layer->position());
        int x = 0, y = 0;
        if (GdkWindow* w = gdk_window()) {
            gdk_window_get_origin(w, &x, &y);
        }
        return scaled(Position{x, y});
    }
    Position outer_position() const override {
        if (m_layer)
            return scaled(m_layer->position());
        GdkRectangle r{};
        if (GdkWindow* w = gdk_window())
            gdk_window_get_frame_extents(w, &r);
        return scaled(Position{r.x, r.y});
    }
    Size inner_size() const override {
        if (!alive())
            return {};
        if (!gtk_widget_get_realized(m_window)) {
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
            return scaled(Size{w, h});
        }
        return scaled(
            Size{gtk_widget_get_allocated_width(m_window), gtk_widget_get_allocated_height(m_window)});
    }
    Size outer_size() const override {
        GdkRectangle r{};
        if (GdkWindow* w = gdk_window())
            gdk_window_get_frame_extents(w, &r);
        else
            return inner_size();
        return scaled(Size{r.width, r.height});
    }
    bool is_fullscreen() const override { return state() & GDK_WINDOW_STATE_FULLSCREEN; }
    bool is_maximized() const override { return state() & GDK_WINDOW_STATE_MAXIMIZED; }
    bool is_minimized() const override { return state() & GDK_WINDOW_STATE_ICONIFIED; }
    bool is_focused() const override { return alive() && gtk_window_is_active(GTK_WINDOW(m_window)); }
    bool is_decorated() const override { return alive() && gtk_window_get_decorated(GTK_WINDOW(m_window)); }
    bool is_resizable() const override { return m_resizable; }
    bool is_maximizable() const override { return m_maximizable; }
    bool is_minimizable() const override { return m_minimizable; }
    bool is_closable() const override { return alive() && gtk_window_get_deletable(GTK_WINDOW(m_window)); }
    bool is_enabled() const override { return alive() && gtk_widget_get_sensitive(m_window); }
    bool is_always_on_top() const override { return m_always_on_top; }
    Theme theme() const override;
    std::optional<Monitor> current_monitor() const override;

    void set_inner_size(Size size) override {
        if (!alive())
            return;
        double const scale = scale_factor();
        int const width = static_cast<int>(size.width / scale);
        int const height = static_cast<int>(size.height / scale);
        // A window the user may not resize is pinned by its hints; the program still may.
        if (!m_resizable)
            pin_size(m_window, width, height);
        gtk_window_resize(GTK_WINDOW(m_window), width, height);
    }
    void set_outer_position(Position p) override {
        if (!alive())
            return;
        double const scale = scale_factor();
        Position const logical{static_cast<int>(p.x / scale), static_cast<int>(p.y / scale)};
        if (m_layer)
            m_layer->move_to(logical);
        else
            gtk_window_move(GTK_WINDOW(m_window), logical.x, logical.y);
    }
    void set_title(std::string const& t) override {
        if (alive())
            gtk_window_set_title(GTK_WINDOW(m_window), t.c_str());
    }
    void set_minimized(bool value) override {
        if (!alive())
            return;
        value ? gtk_window_iconify(GTK_WINDOW(m_window)) : gtk_window_deiconify(GTK_WINDOW(m_window));
    }
    void set_maximized(bool value) override {
        if (!alive())
            return;
        value ? gtk_window_maximize(GTK_WINDOW(m_window)) : gtk_window_unmaximize(GTK_WINDOW(m_window));
    }
    void set_decorations(bool value) override {
        if (alive())
            gtk_window_set_decorated(GTK_WINDOW(m_window), value);
    }
    void set_fullscreen(bool value) override {
        if (!alive())
            return;
        value ? gtk_window_fullscreen(GTK_WINDOW(m_window)) : gtk_window_unfullscreen(GTK_WINDOW(m_window));
    }
    void center() override {
        if (!alive())
            return;
        if (m_layer) {
            m_layer->centre();
            return;
        }
        auto monitor = current_monitor();
        if (!monitor)
            return;
        auto const outer = outer_size();
        set_outer_position({monitor->work_position.x + (monitor->work_size.width - outer.width) / 2,
                            monitor->work_position.y + (monitor->work_size.height - outer.height) / 2});
    }

    void track_state(GdkWindowState state) { m_state = state; }
    // Configure events also come for resizes and restacking; only a changed position is a move.
    std::optional<Position> moved() {
        auto const now = outer_position();
        if (m_last_position && m_last_position->x == now.x && m_last_position->y == now.y)
            return std::nullopt;
        m_last_position = now;
        return now;
    }

    // Floats as a layer surface (before the window is realized).
    void make_layer(std::string const& name_space, std::function<void()> moved) {
        m_layer = std::make_unique<LayerWindow>(GTK_WINDOW(m_window), name_space, std::move(moved));
    }
    // The compositor, not the program, closed a layer surface: its output went away.
    bool surface_dropped() {
        bool const ours = std::exchange(m_closing, false);
        if (!m_layer || ours)
            return false;
        m_layer->place_again();
        return true;
    }

    bool alive() const { return m_window != nullptr; }
    void detach() {
        m_layer.reset();
        m_window = nullptr;
        m_view = nullptr;
    }
    WebKitWebView* view() const { return m_view; }

  private:
    GdkWindow* gdk_window() const { return alive() ? gtk_widget_get_window(m_window) : nullptr; }
    GdkWindowState state() const { return m_state; }
    template <typename T> T scaled(T v) const {
        int const s = alive() ? gtk_widget_get_scale_factor(m_window) : 1;
        if constexpr (std::is_same_v<T, Position>)
            return {v.x * s, v.y * s};
        else
            return {v.width * s, v.height * s};
    }

    GtkPlatform& m_platform;
    std::string m_label;
    GtkWidget* m_window;
    WebKitWebView* m_view;
    bool m_content_protected;
    bool m_hide_on_close{false};
    bool m_resizable;
    bool m_maximizable;
    bool m_minimizable;
    bool m_always_on_top;
    GdkWindowState m_state{};
    std::optional<Position> m_last_position;
    std::unique_ptr<LayerWindow> m_layer;
    bool m_closing{false};
};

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

std::optional<Monitor> GtkWindowImpl::current_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* w = gdk_window())
        monitor = gdk_display_get_monitor_at_window(display, w);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    return to_monitor(monitor);
}

Theme GtkWindowImpl::theme() const {
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? Theme::Dark : Theme::Light;
}

class GtkPlatform final : public Platform {
  public:
    GtkPlatform(Settings settings, Host& host) : m_settings(std::move(settings)), m_host(host) {}
    ~GtkPlatform() override = default;

    Result<void> start();

    void post(std::function<void()> task) override {
        auto* boxed = new std::function<void()>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    std::string origin() const override { return m_settings.scheme + "://localhost"; }

    Result<std::unique_ptr<Window>> create_window(WindowConfig const& config) override;

    void run() override { gtk_main(); }
    void quit() override {
        if (gtk_main_level() > 0)
            gtk_main_quit();
    }

    void set_activation_policy(ActivationPolicy policy) override {
        // No Dock here: an accessory process keeps its windows out of taskbars and pagers.
        m_policy = policy;
        if (policy != ActivationPolicy::Regular)
            for (auto* w : m_windows)
                w->set_skip_taskbar(true);
    }

    std::vector<Monitor> monitors() const override {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
        return out;
    }
    std::optional<Monitor> primary_monitor() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // X servers without RandR primaries (Xvfb) report none: the first monitor stands in.
        if (!m && gdk_display_get_n_monitors(display) > 0)
            m = gdk_display_get_monitor(display, 0);
        if (!m)
            return std::nullopt;
        return to_monitor(m);
    }
    std::optional<Monitor> monitor_from_point(Position p) const override {
        for (auto const& m : monitors())
            if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
                p.y < m.position.y + m.size.height)
                return m;
        return std::nullopt;
    }
    Position cursor_position() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        int const scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(display, x, y));
        return {x * scale, y * scale};
    }
    std::string framework_version() const override {
        return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version());
    }
    Result<Image> decode_image(std::span<const std::uint8_t> bytes) const override {
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        GError* e = nullptr;
        if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &e) ||
            !gdk_pixbuf_loader_close(loader.get(), &e)) {
            std::string message = e ? e->message : "unknown image format";
            if (e)
                g_error_free(e);
            return error(fmt::format("cannot decode the image: {}", message));
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
        if (!pixbuf)
            return error("cannot decode the image");
        GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pixbuf)
                                       ? GDK_PIXBUF(g_object_ref(pixbuf))
                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
        Image image;
        image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
        image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
        int const stride = gdk_pixbuf_get_rowstride(rgba.get());
        guchar const* pixels = gdk_pixbuf_read_pixels(rgba.get());
        image.rgba.reserve(std::size_t{image.width} * image.height * 4);
        for (std::uint32_t y = 0; y < image.height; ++y)
            image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
        return image;
    }

    MenuSystem* menus() override {
        if (!m_menus)
            m_menus = create_gtk_menu_system();
        return m_menus.get();
    }

    void forget(GtkWindowImpl* w) { m_windows.erase(w); }

  private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);

    WebKitWebView* related_view() const {
        for (auto* w : m_windows)
            if (w->alive() && w->view())
                return w->view();
        return nullptr;
    }

    bool is_own_url(std::string_view uri) const {
        auto const o = origin();
        return uri == o || uri.starts_with(o + "/");
    }

    Settings m_settings;
    Host& m_host;
    GObjectPtr<WebKitWebContext> m_context;
    std::set<GtkWindowImpl*> m_windows;
    ActivationPolicy m_policy{ActivationPolicy::Regular};
    std::unique_ptr<MenuSystem> m_menus;

    friend class GtkWindowImpl;
};

GtkWindowImpl::~GtkWindowImpl() {
    m_platform.forget(this);
    if (GtkWidget* w = m_window) {
        detach();
        gtk_widget_destroy(w);
    }
}

struct ViewData {
    GtkPlatform* platform;
    GtkWindowImpl* window;
    std::string label;
    gint64 reloaded_at{0}; // monotonic µs of the last reload after the web process ended
};
using ViewDataPtr = std::shared_ptr<ViewData>;

// Each signal connection owns one reference, so whichever object goes last frees the data.
gpointer share(ViewDataPtr const& data) {
    return new ViewDataPtr(data);
}
void unshare(gpointer d, GClosure*) {
    delete static_cast<ViewDataPtr*>(d);
}

Result<void> GtkPlatform::start() {
    g_set_prgname(m_settings.program_name.c_str());
    g_set_application_name(m_settings.display_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return error("cannot open the display");

    // A resident utility: the web process gives back caches and garbage once it holds more than
    // a few pages need, checked every few seconds instead of only near the machine's limit.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 300);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.4);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    m_context.reset(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    // Every page is embedded and served from memory: no page cache, no disk cache of resources.
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(m_context.get(), m_settings.scheme.c_str(), on_scheme_request,
                                           this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, m_settings.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m_settings.scheme.c_str());

    if (m_settings.automation == Automation::Allowed) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             auto* p = static_cast<GtkPlatform*>(self);
                             auto* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, p->m_settings.display_name.c_str());
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(on_automation_create_view), self);
                         }),
                         this);
    }
    return {};
}

WebKitWebView* GtkPlatform::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    // Attach mode: the session drives the windows that already exist, starting with the first one.
    auto* p = static_cast<GtkPlatform*>(self);
    GtkWindowImpl* first = nullptr;
    for (auto* w : p->m_windows)
        if (w->alive() && (!first || w->label() == "main"))
            first = w;
    return first ? first->view() : nullptr;
}

void GtkPlatform::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    std::string const uri = webkit_uri_scheme_request_get_uri(request);
    auto page = p->m_host.serve(uri);
    if (!page) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    auto* body = new std::string(std::move(page->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    gint64 const size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);

    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
    // fetch() only sees the type when it is among the headers too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", p->origin().c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkPlatform::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) {
    auto* vd = static_cast<ViewDataPtr*>(data)->get();
    if (!vd->window || !vd->window->alive()) {
        webkit_script_message_reply_return_error_message(reply, "window not found");
        return TRUE;
    }
    // A call may also come as its JSON text, which WebKit carries across far more cheaply.
    char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = json ? json : "null";
    g_free(json);
    char const* uri = webkit_web_view_get_uri(vd->window->view());

    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    ReplyFn answer = [reply, js](bool ok, std::string text) {
        // The envelope goes over as JSON text that the page parses: a value built here would be
        // parsed, then cloned across to the page, which costs several times more.
        auto const envelope = fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", text);
        JSCValue* v = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };
    vd->platform->m_host.script_message(vd->label, uri ? uri : "", std::move(message), std::move(answer));
    return TRUE;
}

void GtkPlatform::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    auto* vd = static_cast<ViewDataPtr*>(data)->get();
    if (!vd->window || !vd->window->alive())
        return;
    char const* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                            : "was ended";
    // A page that takes the process down again at once would otherwise reload without end.
    gint64 const now = g_get_monotonic_time();
    if (vd->reloaded_at != 0 && now - vd->reloaded_at < 10 * G_USEC_PER_SEC) {
        logging::error("platform", fmt::format("the web process {} again; the page of window {} is not reloaded",
                                               why, vd->label));
        return;
    }
    vd->reloaded_at = now;
    // Every window shares the process, so each one gets its page back; the drop zone keeps working.
    logging::warn("platform", fmt::format("the web process {}; reloading the page of window {}", why, vd->label));
    webkit_web_view_reload(view);
}

gboolean GtkPlatform::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A link dropped where the page does not take it would otherwise replace the page.
    if (!uri || !p->is_own_url(uri)) {
        logging::debug("platform", fmt::format("navigation to {} refused", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

Result<std::unique_ptr<Window>> GtkPlatform::create_window(WindowConfig const& config) {
    std::string url = config.url;
    if (url.find("://") != std::string::npos) {
        if (!is_own_url(url))
            return error(fmt::format("the window's page must come from {}", origin()));
    } else {
        url = origin() + "/" + (url.starts_with('/') ? url.substr(1) : url);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, config.title ? config.title->c_str() : m_settings.display_name.c_str());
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
    bool const skip = config.skip_taskbar || m_policy != ActivationPolicy::Regular;
    gtk_window_set_skip_taskbar_hint(gw, skip);
    gtk_window_set_skip_pager_hint(gw, skip);
    gtk_window_set_focus_on_map(gw, config.focus);
    // The floating, see-through zone; Settings and the picker stay ordinary windows.
    bool const layer = config.always_on_top && config.visible_on_all_workspaces && config.transparent &&
                       layer_shell_available();
    // A layer surface is centred by the compositor; asked to place itself, it never paints.
    if (config.center && !layer)
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (config.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* script_source =
        new std::string(replace_all(m_settings.page_side_script, "@LABEL@", json_string(config.label)));
    WebKitUserScript* script =
        webkit_user_script_new(script_source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    delete script_source;
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name,
                                                                           nullptr);
    if (m_settings.console_to_stdout) {
        WebKitUserScript* echo =
            webkit_user_script_new(console_echo_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, echo);
        webkit_user_script_unref(echo);
        webkit_user_content_manager_register_script_message_handler(content, "larkGateConsole");
        g_signal_connect(content, "script-message-received::larkGateConsole", G_CALLBACK(echo_console_line),
                         nullptr);
    }

    // Related to a view that is already there, so every window shares one web process: a second
    // window costs a page, not an engine. Its own content manager and settings are kept.
    WebKitWebView* related = related_view();
    auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", content, "settings", settings,
                                                        "is-controlled-by-automation",
                                                        m_settings.automation == Automation::Allowed, nullptr)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                                        "user-content-manager", content, "settings", settings,
                                                        "is-controlled-by-automation",
                                                        m_settings.automation == Automation::Allowed, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (config.transparent) {
        GdkRGBA const clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    if (config.drag_drop_enabled) {
        // The native side takes drops over this window; its page never sees them.
        gtk_drag_dest_unset(GTK_WIDGET(view));
        gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_add_uri_targets(window);
        gtk_drag_dest_add_text_targets(window);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto impl = std::make_unique<GtkWindowImpl>(*this, config, window, view);
    auto data = std::make_shared<ViewData>(ViewData{this, impl.get(), config.label});
    g_signal_connect_data(content, "script-message-with-reply-received::larkGate",
                          G_CALLBACK(on_script_message), share(data), unshare, GConnectFlags(0));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), share(data),
                          unshare, GConnectFlags(0));
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer w) {
                         static_cast<GtkWindowImpl*>(w)->track_state(e->new_window_state);
                         return FALSE;
                     }),
                     impl.get());
    g_signal_connect_data(window, "configure-event",
                          G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer d) {
                              auto* vd = static_cast<ViewDataPtr*>(d)->get();
                              if (vd->window && vd->window->alive())
                                  if (auto position = vd->window->moved())
                                      vd->platform->m_host.window_moved(vd->label, *position);
                              return FALSE;
                          }),
                          share(data), unshare, GConnectFlags(0));
    g_signal_connect_data(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                              auto* vd = static_cast<ViewDataPtr*>(d)->get();
                              if (vd->window && vd->window->alive() && vd->window->surface_dropped())
                                  return TRUE;
                              if (vd->window && vd->window->alive() && vd->window->hides_on_close()) {
                                  vd->window->hide();
                                  return TRUE;
                              }
                              if (vd->window && vd->window->alive())
                                  vd->platform->m_host.window_close_requested(vd->label);
                              return FALSE;
                          }),
                          share(data), unshare, GConnectFlags(0));
    // window.close() from the page and a WebDriver session closing the window end here.
    g_signal_connect_data(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer d) {
                              auto* vd = static_cast<ViewDataPtr*>(d)->get();
                              if (vd->window && vd->window->alive())
                                  vd->platform->m_host.window_close_requested(vd->label);
                              gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                          }),
                          share(data), unshare, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                              auto* vd = static_cast<ViewDataPtr*>(d)->get();
                              auto* w = vd->window;
                              if (!w || !w->alive())
                                  return;
                              w->detach();
                              vd->window = nullptr;
                              vd->platform->forget(w);
                              vd->platform->m_host.window_destroyed(vd->label);
                          }),
                          share(data), unshare, GConnectFlags(0));

    if (layer)
        impl->make_layer(m_settings.program_name, [data] {
            if (data->window && data->window->alive())
                if (auto position = data->window->moved())
                    data->platform->m_host.window_moved(data->label, *position);
        });
    m_windows.insert(impl.get());
    webkit_web_view_load_uri(view, url.c_str());
    if (config.maximized)
        gtk_window_maximize(gw);
    if (config.fullscreen)
        gtk_window_fullscreen(gw);
    if (config.visible && layer) {
        // Shown once its creator has placed it: a layer surface moved to another output after it
        // was first shown would be made anew, and the new one never paints.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                auto* vd = static_cast<ViewDataPtr*>(d)->get();
                if (vd->window && vd->window->alive() && !vd->window->is_visible()) {
                    vd->window->show();
                    vd->window->set_focus();
                }
                return G_SOURCE_REMOVE;
            },
            share(data), [](gpointer d) { unshare(d, nullptr); });
    } else if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus)
            gtk_window_present(gw);
    } else {
        gtk_widget_realize(window);
    }
    return std::unique_ptr<Window>(std::move(impl));
}

} // namespace

Result<std::unique_ptr<Platform>> create(Settings settings, Host& host) {
    auto p = std::make_unique<GtkPlatform>(std::move(settings), host);
    LG_TRY(p->start());
    return std::unique_ptr<Platform>(std::move(p));
}

} // namespace platform
