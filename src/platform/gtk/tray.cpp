// Tray icons as Ayatana AppIndicators, which export their GtkMenu (menu.cpp) over D-Bus
// (com.canonical.dbusmenu) for the panel to draw.
#include "platform/gtk/tray.h"

#include "core/logging.h"
#include "glib/ptr.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/tray_folders.h"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
            m_empty = create_gtk_menu();
        app_indicator_set_menu(m_indicator.get(), menu_widget(menu ? *menu : *m_empty));
    }
    core::Result<void> set_icon(Image const* image) override {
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
            return core::error("the tray icon must be an RGBA image of 1 to 4096 pixels a side");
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
    core::Result<void> set_temp_dir(std::string const& dir) override {
        if (!m_indicator)
            return {};
        if (!dir.empty() && g_mkdir_with_parents(dir.c_str(), 0700) != 0)
            return core::error(fmt::format("cannot create the folder {}: {}", dir, std::strerror(errno)));
        auto const old_file = m_icon_file;
        auto const old_dir = std::exchange(m_dir, dir);
        bool const old_own = std::exchange(m_own_dir, false);
        m_icon_file.clear();
        auto shown = m_image ? show_icon() : core::Result<void>{};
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
    core::Result<void> show_icon() {
        if (m_dir.empty()) {
            // The pid in the name lets a later start remove the folder should this process be killed.
            auto pattern = fmt::format("{}/{}-tray-{}-XXXXXX", g_get_user_runtime_dir(),
                                       safe_name(g_get_prgname() ? g_get_prgname() : "app"), getpid());
            if (!g_mkdtemp_full(pattern.data(), 0700))
                return core::error(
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
            return core::error(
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
            core::logging::warn("tray", fmt::format("cannot delete {}: {}", path, std::strerror(errno)));
    }

    glib::Object<AppIndicator> m_indicator;
    std::string m_id;
    std::string m_dir;
    bool m_own_dir{false};
    std::string m_icon_file;
    std::optional<Image> m_image;
    unsigned m_serial{0};
    std::unique_ptr<MenuHandle> m_empty;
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
    std::unique_ptr<MenuHandle> create_menu() override { return create_gtk_menu(); }
    std::unique_ptr<MenuItemHandle> create_item(MenuItemOptions options) override {
        return create_gtk_menu_item(std::move(options));
    }
    core::Result<std::unique_ptr<Tray>> create_tray(TrayOptions const& options) override {
        if (!options.temp_dir.empty() && g_mkdir_with_parents(options.temp_dir.c_str(), 0700) != 0)
            return core::error(
                fmt::format("cannot create the folder {}: {}", options.temp_dir, std::strerror(errno)));
        AppIndicator* indicator = reusable_indicator(options.id);
        if (!indicator)
            indicator = app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator)
            return core::error("cannot create the tray icon");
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

} // namespace platform
