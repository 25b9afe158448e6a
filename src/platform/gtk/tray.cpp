// Menus as GtkMenus; tray icons as Ayatana AppIndicators, which export the GtkMenu over D-Bus
// (com.canonical.dbusmenu) for the panel to draw.
#include "platform/gtk/tray.h"

#include "core/logging.h"
#include "glib/ptr.h"

#include <csignal>
#include <fmt/format.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

namespace platform {
namespace {

// Without a StatusNotifierWatcher on the bus the indicator falls back to a status icon, and then
// looks for its theme folder in the default icon theme's search path, reading past the end of
// that list until it finds it. Being there ends the search.
void keep_in_icon_search_path(std::string const& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme)
        return;
    gchar** raw = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &raw, &count);
    glib::Strv paths(raw);
    bool found = false;
    for (gint i = 0; i < count && !found; ++i)
        found = g_strcmp0(paths.get()[i], dir.c_str()) == 0;
    if (!found)
        gtk_icon_theme_append_search_path(theme, dir.c_str());
}

class GtkMenuItemImpl;

class GtkMenuImpl final : public MenuHandle {
  public:
    GtkMenuImpl() : m_menu(glib::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())))) {}
    ~GtkMenuImpl() override {
        // Entries still held elsewhere outlive their menu: take them out before it is destroyed.
        GList* children = gtk_container_get_children(GTK_CONTAINER(m_menu.get()));
        for (GList* c = children; c; c = c->next)
            gtk_container_remove(GTK_CONTAINER(m_menu.get()), GTK_WIDGET(c->data));
        g_list_free(children);
        gtk_widget_destroy(m_menu.get());
    }
    GtkMenuImpl(GtkMenuImpl const&) = delete;
    GtkMenuImpl& operator=(GtkMenuImpl const&) = delete;

    void insert(MenuItemHandle& item, std::size_t position) override;
    void remove(MenuItemHandle& item) override;
    void popup(std::optional<Position> at) override {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        GdkRectangle rect{0, 0, 1, 1};
        if (at) {
            rect.x = at->x;
            rect.y = at->y;
        } else {
            gdk_device_get_position(pointer, nullptr, &rect.x, &rect.y);
        }
        // A page's call carries no input event; the menu takes its pointer grab from this one.
        GdkWindow* root = gdk_get_default_root_window();
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        trigger->button.window = GDK_WINDOW(g_object_ref(root));
        trigger->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(trigger, pointer);
        gtk_menu_popup_at_rect(menu(), root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
    }

    GtkMenu* menu() const { return GTK_MENU(m_menu.get()); }

  private:
    glib::Object<GtkWidget> m_menu;
};

// "CmdOrCtrl+Shift+Q" → GTK's key and modifiers; key 0 when the text names no key.
std::pair<guint, GdkModifierType> parse_accelerator(std::string_view text, std::string& problem) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::ranges::transform(out, out.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    unsigned mods = 0;
    guint key = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('+', start);
        // A trailing "+" is the plus key itself ("Ctrl++").
        if (end == start && end + 1 == text.size())
            end = std::string_view::npos;
        auto token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool const last = end == std::string_view::npos;
        start = last ? text.size() + 1 : end + 1;
        auto const t = lower(token);
        if (!last) {
            if (t == "cmdorctrl" || t == "commandorcontrol" || t == "cmdorcontrol" || t == "ctrl" ||
                t == "control")
                mods |= GDK_CONTROL_MASK;
            else if (t == "shift")
                mods |= GDK_SHIFT_MASK;
            else if (t == "alt" || t == "option")
                mods |= GDK_MOD1_MASK;
            else if (t == "super" || t == "cmd" || t == "command" || t == "meta")
                mods |= GDK_SUPER_MASK;
            else {
                problem = fmt::format("unknown modifier `{}`", token);
                return {0, GdkModifierType(0)};
            }
            continue;
        }
        if (token.size() == 1) {
            key = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(token[0])));
        } else {
            static std::pair<char const*, char const*> const aliases[] = {
                {"enter", "Return"},
                {"return", "Return"},
                {"esc", "Escape"},
                {"escape", "Escape"},
                {"space", "space"},
                {"plus", "plus"},
                {"backspace", "BackSpace"},
                {"pageup", "Page_Up"},
                {"pagedown", "Page_Down"},
                {"up", "Up"},
                {"down", "Down"},
                {"left", "Left"},
                {"right", "Right"},
                {"arrowup", "Up"},
                {"arrowdown", "Down"},
                {"arrowleft", "Left"},
                {"arrowright", "Right"},
                {"delete", "Delete"},
                {"insert", "Insert"},
                {"home", "Home"},
                {"end", "End"},
                {"tab", "Tab"},
            };
            std::string name(token);
            for (auto [alias, gdk_name] : aliases)
                if (t == alias)
                    name = gdk_name;
            key = gdk_keyval_from_name(name.c_str());
            if (key == GDK_KEY_VoidSymbol)
                key = 0;
        }
        if (key == 0)
            problem = fmt::format("unknown key `{}`", token);
    }
    if (key == 0 && problem.empty())
        problem = "no key";
    return {key, GdkModifierType(mods)};
}

class GtkMenuItemImpl final : public MenuItemHandle {
  public:
    explicit GtkMenuItemImpl(MenuItemOptions options)
        : m_type(options.type), m_on_activate(std::move(options.on_activate)) {
        GtkWidget* item = nullptr;
        switch (m_type) {
        case MenuItemType::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case MenuItemType::Check:
            item = gtk_check_menu_item_new_with_label(options.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), options.checked);
            break;
        case MenuItemType::Normal:
        case MenuItemType::Submenu:
            item = gtk_menu_item_new_with_label(options.text.c_str());
            break;
        }
        m_item = glib::adopt(GTK_WIDGET(g_object_ref_sink(item)));
        if (m_type == MenuItemType::Submenu) {
            m_submenu = std::make_unique<GtkMenuImpl>();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(m_item.get()), GTK_WIDGET(m_submenu->menu()));
        }
        gtk_widget_set_sensitive(m_item.get(), options.enabled);
        gtk_widget_show(m_item.get());
        // A submenu entry is "activated" when it opens, which is no choice of the user's.
        if (m_type == MenuItemType::Normal || m_type == MenuItemType::Check)
            m_activate =
                g_signal_connect(m_item.get(), "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                                     auto* item = static_cast<GtkMenuItemImpl*>(self);
                                     if (item->m_on_activate)
                                         item->m_on_activate();
                                 }),
                                 this);
    }
    ~GtkMenuItemImpl() override {
        if (m_activate)
            g_signal_handler_disconnect(m_item.get(), m_activate);
        if (GtkWidget* parent = gtk_widget_get_parent(m_item.get()))
            gtk_container_remove(GTK_CONTAINER(parent), m_item.get());
        if (m_submenu) {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(m_item.get()), nullptr);
            m_submenu.reset();
        }
        gtk_widget_destroy(m_item.get());
    }
    GtkMenuItemImpl(GtkMenuItemImpl const&) = delete;
    GtkMenuItemImpl& operator=(GtkMenuItemImpl const&) = delete;

    void set_text(std::string const& text) override {
        if (m_type != MenuItemType::Separator)
            gtk_menu_item_set_label(GTK_MENU_ITEM(m_item.get()), text.c_str());
    }
    void set_enabled(bool enabled) override { gtk_widget_set_sensitive(m_item.get(), enabled); }
    void set_checked(bool checked) override {
        if (m_type != MenuItemType::Check)
            return;
        // set_active activates the entry, which is not the user's doing.
        g_signal_handler_block(m_item.get(), m_activate);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m_item.get()), checked);
        g_signal_handler_unblock(m_item.get(), m_activate);
    }
    bool is_checked() const override {
        return m_type == MenuItemType::Check &&
               gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(m_item.get()));
    }
    Result<void> set_accelerator(std::string const& text) override {
        guint key = 0;
        GdkModifierType mods{};
        if (!text.empty()) {
            std::string problem;
            std::tie(key, mods) = parse_accelerator(text, problem);
            if (key == 0)
                return error(fmt::format("invalid accelerator `{}`: {}", text, problem));
        }
        if (auto* label = gtk_bin_get_child(GTK_BIN(m_item.get())); label && GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        return {};
    }
    MenuHandle* submenu() override { return m_submenu.get(); }

    GtkWidget* widget() const { return m_item.get(); }

  private:
    MenuItemType m_type;
    std::function<void()> m_on_activate;
    glib::Object<GtkWidget> m_item;
    gulong m_activate{0};
    std::unique_ptr<GtkMenuImpl> m_submenu;
};

void GtkMenuImpl::insert(MenuItemHandle& handle, std::size_t position) {
    auto* w = static_cast<GtkMenuItemImpl&>(handle).widget();
    if (GtkWidget* parent = gtk_widget_get_parent(w))
        gtk_container_remove(GTK_CONTAINER(parent), w);
    gtk_menu_shell_insert(GTK_MENU_SHELL(m_menu.get()), w, static_cast<gint>(position));
}

void GtkMenuImpl::remove(MenuItemHandle& handle) {
    auto* w = static_cast<GtkMenuItemImpl&>(handle).widget();
    if (gtk_widget_get_parent(w) == m_menu.get())
        gtk_container_remove(GTK_CONTAINER(m_menu.get()), w);
}

std::string safe_name(std::string_view id) {
    std::string out;
    for (unsigned char c : id)
        out += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    return out.empty() ? std::string("tray") : out;
}

std::string application_name() {
    char const* name = g_get_application_name();
    return name ? name : "";
}

class GtkTrayImpl final : public Tray {
  public:
    GtkTrayImpl(AppIndicator* indicator, std::string id, std::string dir)
        : m_indicator(indicator), m_id(std::move(id)), m_dir(std::move(dir)) {}
    ~GtkTrayImpl() override { remove(); }
    GtkTrayImpl(GtkTrayImpl const&) = delete;
    GtkTrayImpl& operator=(GtkTrayImpl const&) = delete;

    void set_menu(MenuHandle* menu) override {
        if (!m_indicator)
            return;
        // The indicator keeps a menu once it has one; an empty one stands for "none".
        if (!menu && !m_empty)
            m_empty = std::make_unique<GtkMenuImpl>();
        auto* gtk_menu = menu ? static_cast<GtkMenuImpl*>(menu) : m_empty.get();
        app_indicator_set_menu(m_indicator.get(), gtk_menu->menu());
    }
    Result<void> set_icon(Image const* image) override {
        if (!m_indicator)
            return {};
        if (!image) {
            m_image.reset();
            app_indicator_set_icon_full(m_indicator.get(), "", "");
            delete_icon_file();
            return {};
        }
        if (image->width == 0 || image->height == 0 || image->width > 4096 || image->height > 4096 ||
            std::uint64_t{image->width} * image->height * 4 != image->rgba.size())
            return error("the tray icon must be an RGBA image of 1 to 4096 pixels a side");
        m_image = *image;
        return show_icon();
    }
    void set_title(std::string const& title) override {
        if (m_indicator)
            app_indicator_set_label(m_indicator.get(), title.c_str(), title.c_str());
    }
    // Panels show the item's title where a tooltip would go; AppIndicator has no tooltip of its own.
    void set_tooltip(std::string const& tooltip) override {
        if (m_indicator)
            app_indicator_set_title(m_indicator.get(),
                                    tooltip.empty() ? application_name().c_str() : tooltip.c_str());
    }
    void set_visible(bool visible) override {
        if (m_indicator)
            app_indicator_set_status(m_indicator.get(),
                                     visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
    Result<void> set_temp_dir(std::string const& dir) override {
        if (!m_indicator)
            return {};
        if (!dir.empty() && g_mkdir_with_parents(dir.c_str(), 0700) != 0)
            return error(fmt::format("cannot create the folder {}: {}", dir, std::strerror(errno)));
        auto const old_file = m_icon_file;
        auto const old_dir = std::exchange(m_dir, dir);
        bool const old_own = std::exchange(m_own_dir, false);
        m_icon_file.clear();
        auto shown = m_image ? show_icon() : Result<void>{};
        delete_file(old_file);
        if (old_own)
            g_rmdir(old_dir.c_str());
        return shown;
    }
    void remove() override {
        if (!m_indicator)
            return;
        app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        m_indicator.reset();
        m_empty.reset();
        delete_icon_file();
        if (m_own_dir)
            g_rmdir(m_dir.c_str());
        m_own_dir = false;
    }

  private:
    // A new file name for every change: panels cache icons by name.
    Result<void> show_icon() {
        if (m_dir.empty()) {
            // The pid in the name lets a later start remove the folder should this process be killed.
            auto pattern = fmt::format("{}/{}-tray-{}-XXXXXX", g_get_user_runtime_dir(),
                                       safe_name(g_get_prgname() ? g_get_prgname() : "app"), getpid());
            if (!g_mkdtemp_full(pattern.data(), 0700))
                return error(
                    fmt::format("cannot create a folder for the tray icon: {}", std::strerror(errno)));
            m_dir = pattern;
            m_own_dir = true;
        }
        auto const name = fmt::format("{}-{}-{}", safe_name(m_id), getpid(), ++m_serial);
        auto const path = fmt::format("{}/{}.png", m_dir, name);
        auto pixbuf = glib::adopt(gdk_pixbuf_new_from_data(
            m_image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(m_image->width),
            static_cast<int>(m_image->height), static_cast<int>(m_image->width * 4), nullptr, nullptr));
        glib::Error e;
        if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", glib::out(e), nullptr))
            return error(
                fmt::format("cannot write the tray icon {}: {}", path, e ? e->message : "unknown error"));
        keep_in_icon_search_path(m_dir);
        app_indicator_set_icon_theme_path(m_indicator.get(), m_dir.c_str());
        app_indicator_set_icon_full(m_indicator.get(), name.c_str(), application_name().c_str());
        delete_icon_file();
        m_icon_file = path;
        return {};
    }
    void delete_icon_file() { delete_file(std::exchange(m_icon_file, {})); }
    static void delete_file(std::string const& path) {
        if (!path.empty() && g_unlink(path.c_str()) != 0 && errno != ENOENT)
            logging::warn("tray", fmt::format("cannot delete {}: {}", path, std::strerror(errno)));
    }

    glib::Object<AppIndicator> m_indicator;
    std::string m_id;
    std::string m_dir;
    bool m_own_dir{false};
    std::string m_icon_file;
    std::optional<Image> m_image;
    unsigned m_serial{0};
    std::unique_ptr<GtkMenuImpl> m_empty;
};

// Indicators by id, until they are finalized. One that was let go can linger while a D-Bus call
// holds it, still owning its object paths; a new indicator with that id could not export itself, so
// the old one serves again.
std::map<std::string, AppIndicator*>& indicators() {
    static std::map<std::string, AppIndicator*> live;
    return live;
}

AppIndicator* reusable_indicator(std::string const& id) {
    auto it = indicators().find(id);
    return it == indicators().end() ? nullptr : APP_INDICATOR(g_object_ref(it->second));
}

void remember(std::string const& id, AppIndicator* indicator) {
    if (indicators().contains(id))
        return;
    indicators()[id] = indicator;
    // The weak reference owns its copy of the id and frees it when the indicator goes.
    auto key = std::make_unique<std::string>(id);
    g_object_weak_ref(
        G_OBJECT(indicator),
        [](gpointer data, GObject* gone) {
            std::unique_ptr<std::string> id(static_cast<std::string*>(data));
            if (auto it = indicators().find(*id); it != indicators().end() && G_OBJECT(it->second) == gone)
                indicators().erase(it);
        },
        key.release());
}

class GtkMenuSystem final : public MenuSystem {
  public:
    std::unique_ptr<MenuHandle> create_menu() override { return std::make_unique<GtkMenuImpl>(); }
    std::unique_ptr<MenuItemHandle> create_item(MenuItemOptions options) override {
        return std::make_unique<GtkMenuItemImpl>(std::move(options));
    }
    Result<std::unique_ptr<Tray>> create_tray(TrayOptions const& options) override {
        if (!options.temp_dir.empty() && g_mkdir_with_parents(options.temp_dir.c_str(), 0700) != 0)
            return error(
                fmt::format("cannot create the folder {}: {}", options.temp_dir, std::strerror(errno)));
        AppIndicator* indicator = reusable_indicator(options.id);
        if (!indicator)
            indicator = app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator)
            return error("cannot create the tray icon");
        remember(options.id, indicator);
        auto tray = std::make_unique<GtkTrayImpl>(indicator, options.id, options.temp_dir);
        // A reused indicator starts over too.
        tray->set_title("");
        tray->set_tooltip("");
        tray->set_menu(nullptr);
        (void)tray->set_icon(nullptr);
        return std::unique_ptr<Tray>(std::move(tray));
    }
};

} // namespace

std::unique_ptr<MenuSystem> create_gtk_menu_system() {
    remove_stale_tray_dirs(g_get_user_runtime_dir(), safe_name(g_get_prgname() ? g_get_prgname() : "app"));
    return std::make_unique<GtkMenuSystem>();
}

namespace {

bool running(long pid) {
    return pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The decimal number that text starts with, up to the stop character; none when there is none.
std::optional<long> leading_pid(std::string_view text, char stop) {
    auto const end = text.find(stop);
    if (end == 0 || end == std::string_view::npos || end > 10)
        return std::nullopt;
    long pid = 0;
    for (char c : text.substr(0, end)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional(pid) : std::nullopt;
}

// Whether a process that may still use the folder runs: by the pid in its name, else by those in
// its icons' names ("<id>-<pid>-<serial>.png").
bool in_use(std::filesystem::path const& dir, std::string_view rest) {
    if (rest.size() > 7 && rest[rest.size() - 7] == '-')
        if (auto pid = leading_pid(rest, '-'); pid && rest.size() == std::to_string(*pid).size() + 7)
            return running(*pid);
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto name = entry.path().filename().string();
        if (!name.ends_with(".png"))
            return true; // not ours to judge
        name.resize(name.size() - 4);
        auto const serial = name.rfind('-');
        auto const before = serial == std::string::npos ? std::string::npos : name.rfind('-', serial - 1);
        if (before == std::string::npos)
            return true;
        auto pid = leading_pid(std::string_view(name).substr(before + 1), '-');
        if (!pid || running(*pid))
            return true;
    }
    return false;
}

} // namespace

std::size_t remove_stale_tray_dirs(std::filesystem::path const& runtime_dir, std::string_view program) {
    std::string const prefix = std::string(program) + "-tray-";
    std::size_t removed = 0;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(runtime_dir, ec)) {
        auto const name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        if (in_use(entry.path(), std::string_view(name).substr(prefix.size())))
            continue;
        if (std::filesystem::remove_all(entry.path(), ec) > 0 && !ec)
            ++removed;
        else
            logging::warn("tray", fmt::format("cannot remove the stale folder {}: {}", entry.path().string(),
                                              ec.message()));
    }
    return removed;
}

} // namespace platform
