// GTK 3 + WebKitGTK 4.1 backend of the platform seam: the main loop, monitors, the pointer, images,
// and windows put together from a toplevel (window.cpp) and a web view (webview.cpp).
#include "platform/platform.h"

#include "glib/ptr.h"
#include "platform/gtk/color_scheme.h"
#include "platform/gtk/layer_window.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/webview.h"
#include "platform/gtk/window.h"
#include "platform/gtk/x11_source.h"
#include "platform/window_labels.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <set>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Runs the GTK main loop and builds windows; it keeps each live window in m_windows, the monitor
// signal handlers and at most one pending monitor check. start must succeed before any other call,
// since it initializes GTK and the web engine.
class GtkPlatform final : public Platform {
  public:
    GtkPlatform(Settings settings, Host& host)
        : m_settings(std::move(settings)), m_host(host), m_engine(m_settings, host) {}
    // Disconnecting and cancelling the idle source keep display signals and a late idle from
    // calling into a destroyed platform.
    ~GtkPlatform() override {
        for (auto const& [instance, id] : m_monitor_handlers)
            g_signal_handler_disconnect(instance, id);
        if (m_monitors_idle)
            g_source_remove(m_monitors_idle);
    }

    core::Result<void> start();

    void post(std::function<void()> task) override {
        // The source owns the task and frees it whether or not it ever runs.
        auto const owned = glib::owned<std::function<void()>>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Each posted task runs once, then its source goes away and frees it.
                return G_SOURCE_REMOVE;
            },
            owned.data, owned.destroy);
    }

    std::string origin() const override { return m_engine.origin(); }

    core::Result<std::unique_ptr<Window>> create_window(WindowConfig const& config) override;

    void run() override { gtk_main(); }
    void quit() override {
        // gtk_main_quit is only meaningful inside gtk_main, so quit before run or after it has
        // returned does nothing.
        if (gtk_main_level() > 0)
            gtk_main_quit();
    }

    void set_activation_policy(ActivationPolicy policy) override {
        // No Dock here: an accessory process keeps its windows out of taskbars and pagers.
        m_policy = policy;
        // Switching back to Regular leaves existing windows as they are; only new windows pick up
        // the policy, in create_window.
        if (policy != ActivationPolicy::Regular)
            for (auto* w : m_windows)
                w->set_skip_taskbar(true);
    }

    std::vector<Monitor> monitors() const override { return display_monitors(); }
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
        // The bounds are half-open: on a monitor at x 0 with width 1920, x 1919 is inside and x
        // 1920 falls to the next one.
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
        // Scales the logical pointer position by the factor of the monitor under it; (100, 50) on
        // a 2× monitor gives (200, 100).
        int const scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(display, x, y));
        return {x * scale, y * scale};
    }
    std::optional<WindowOwner> x11_window(unsigned long xid, std::string how,
                                          std::string* problem) const override {
        return x11_window_owner(xid, std::move(how), problem);
    }
    std::optional<WindowOwner> active_window(std::string* problem) const override {
        return x11_active_window(problem);
    }
    HeldKeys held_keys() const override { return x11_held_keys(); }
    void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
        using Done = std::function<void(std::optional<std::string>)>;
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, gchar const* text, gpointer data) {
                // The heap function made for this request is freed once the callback has run,
                // after calling it with the text or nullopt.
                std::unique_ptr<Done> const done(static_cast<Done*>(data));
                (*done)(text ? std::optional<std::string>(text) : std::nullopt);
            },
            new Done(std::move(done)));
    }
    std::string framework_version() const override {
        // The version of the WebKitGTK library loaded at run time, not the one built against.
        return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version());
    }
    core::Result<Image> decode_image(std::span<const std::uint8_t> bytes) const override;

    void restart_pages() override {
        // The engine is told first, then each live window with a view reloads its page.
        m_engine.restarting();
        for (auto* w : m_windows)
            if (w->alive() && w->view())
                webkit_web_view_reload(w->view());
    }

    MenuSystem* menus() override {
        // Made on first use and kept for the platform's lifetime.
        if (!m_menus)
            m_menus = create_gtk_menu_system();
        return m_menus.get();
    }

  private:
    core::Result<std::string> page_url(std::string url) const;
    void watch_monitors();
    // Monitors come and go in bursts of signals; windows are looked at once it has settled.
    static void monitors_changed(GtkPlatform* self) {
        // A check is already queued; further signals in the same burst add nothing.
        if (self->m_monitors_idle)
            return;
        self->m_monitors_idle = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* platform = static_cast<GtkPlatform*>(data);
                // Cleared before the windows are checked, so a change made meanwhile queues a
                // fresh check.
                platform->m_monitors_idle = 0;
                for (auto* w : platform->m_windows)
                    w->keep_on_monitors();
                return G_SOURCE_REMOVE;
            },
            self);
    }
    // The first window's view: new ones share its web process.
    WebKitWebView* related_view() const {
        // Any live view will do; the set orders windows by address, not by creation.
        for (auto* w : m_windows)
            if (w->alive() && w->view())
                return w->view();
        return nullptr;
    }
    // Attach mode: a WebDriver session drives the windows that already exist, the main one first.
    WebKitWebView* automation_view() const {
        // Picks the live window labelled main if there is one, otherwise the first live window in
        // set order.
        GtkWindowImpl* first = nullptr;
        for (auto* w : m_windows)
            if (w->alive() && (!first || w->label() == labels::main))
                first = w;
        return first ? first->view() : nullptr;
    }

    Settings m_settings;
    Host& m_host;
    WebEngine m_engine;
    std::set<GtkWindowImpl*> m_windows;
    ActivationPolicy m_policy{ActivationPolicy::Regular};
    std::unique_ptr<MenuSystem> m_menus;
    std::vector<std::pair<gpointer, gulong>> m_monitor_handlers;
    guint m_monitors_idle{0};
    std::unique_ptr<ColorSchemeFollower> m_color_scheme;
};

void GtkPlatform::watch_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    GdkScreen* screen = gdk_display_get_default_screen(display);
    auto on_display =
        +[](GdkDisplay*, GdkMonitor*, gpointer self) { monitors_changed(static_cast<GtkPlatform*>(self)); };
    auto on_screen = +[](GdkScreen*, gpointer self) { monitors_changed(static_cast<GtkPlatform*>(self)); };
    // All four signals, from display and screen, funnel into monitors_changed; each (instance, id)
    // pair is kept for the destructor.
    for (char const* signal : {"monitor-added", "monitor-removed"})
        m_monitor_handlers.emplace_back(display,
                                        g_signal_connect(display, signal, G_CALLBACK(on_display), this));
    for (char const* signal : {"monitors-changed", "size-changed"})
        m_monitor_handlers.emplace_back(screen,
                                        g_signal_connect(screen, signal, G_CALLBACK(on_screen), this));
}

core::Result<void> GtkPlatform::start() {
    // Set before gtk_init_check, which reads the program name.
    g_set_prgname(m_settings.program_name.c_str());
    g_set_application_name(m_settings.display_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return core::error("cannot open the display");
    // Before any web view, so the first page already has the desktop's light or dark look.
    m_color_scheme = std::make_unique<ColorSchemeFollower>();
    // The engine asks for the automation view only when a session attaches, so it sees the windows
    // of that moment.
    m_engine.start([this] { return automation_view(); });
    // After gtk_init_check, so a default display and screen exist.
    watch_monitors();
    return {};
}

core::Result<Image> GtkPlatform::decode_image(std::span<const std::uint8_t> bytes) const {
    auto loader = glib::adopt(gdk_pixbuf_loader_new());
    glib::Error e;
    // One statement each: two out() handles in one expression would both write back to `e`.
    bool decoded = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), glib::out(e));
    // Closing is only tried after a successful write; close reports data that ends before a whole
    // image.
    if (decoded)
        decoded = gdk_pixbuf_loader_close(loader.get(), glib::out(e));
    if (!decoded)
        return core::error(
            fmt::format("cannot decode the image: {}", e ? e->message : "unknown image format"));
    // The pixbuf belongs to the loader and is not released here.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return core::error("cannot decode the image");
    // A pixbuf without alpha gets an opaque channel (FALSE means no colour becomes transparent),
    // so every pixel is 4 bytes.
    auto rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? glib::ref(pixbuf)
                                                 : glib::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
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

// A page of the application's own: a full URL must be of its origin, a path is taken below it.
core::Result<std::string> GtkPlatform::page_url(std::string url) const {
    // A bare path is put under the origin: "settings.html" and "/settings.html" both become origin
    // + "/settings.html".
    if (url.find("://") == std::string::npos)
        return origin() + "/" + (url.starts_with('/') ? url.substr(1) : url);
    if (!m_engine.is_own_url(url))
        return core::error(fmt::format("the window's page must come from {}", origin()));
    return url;
}

core::Result<std::unique_ptr<Window>> GtkPlatform::create_window(WindowConfig const& config) {
    // A page outside the application's origin fails the whole call before any widget is made.
    auto const url = LG_TRY(page_url(config.url));
    // The floating, see-through zone; Settings and the picker stay ordinary windows.
    bool const layer = config.always_on_top && config.visible_on_all_workspaces && config.transparent &&
                       layer_shell_available();
    GtkWidget* window =
        create_toplevel(config, {.title = config.title ? *config.title : m_settings.display_name,
                                 .skip_taskbar = config.skip_taskbar || m_policy != ActivationPolicy::Regular,
                                 .layer = layer});

    // One link is shared by the view, the window, its signal handlers and the layer move callback.
    auto link = std::make_shared<WindowLink>(WindowLink{m_host, config.label});
    // Null for the first window, which then starts the web process the later ones share.
    WebKitWebView* view = m_engine.create_view(config, related_view(), link);
    hold_view(window, view, config);
    auto impl = std::make_unique<GtkWindowImpl>(config, window, view, link,
                                                [this](GtkWindowImpl* w) { m_windows.erase(w); });
    connect_window_signals(*impl, link);
    if (layer)
        impl->make_layer(m_settings.program_name, [link] { report_move(*link); });
    m_windows.insert(impl.get());

    // The page starts loading before the window is first shown.
    webkit_web_view_load_uri(view, url.c_str());
    show_first(*impl, config, link, layer);
    return std::unique_ptr<Window>(std::move(impl));
}

} // namespace

core::Result<std::unique_ptr<Platform>> create(Settings settings, Host& host) {
    // If start fails, its error is returned and the half-made platform is destroyed with `p`.
    auto p = std::make_unique<GtkPlatform>(std::move(settings), host);
    LG_TRY(p->start());
    return std::unique_ptr<Platform>(std::move(p));
}

} // namespace platform
