/*
 * Puts GtkMenu and GtkMenuItem widgets behind the toolkit-free menu and item handles. Each item
 * holds its own sunk reference to its widget, so it can move from menu to menu through insert and
 * outlive any menu it was in. Both destructors detach first: a menu removes its entries before
 * destroying itself, and an item leaves its parent and drops its submenu before destroying its
 * widget. A submenu entry owns its GtkMenuImpl, and only normal and check entries run the activate
 * callback. insert, remove and menu_widget cast the handles down, so they accept only handles made
 * by the two factories here.
 */
#include "platform/gtk/menu.h"

#include "glib/ptr.h"
#include "platform/gtk/accelerator.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace platform {
namespace {

class GtkMenuItemImpl;

class GtkMenuImpl final : public MenuHandle {
  public:
    // g_object_ref_sink turns the floating reference into a full one, so m_menu, not a parent
    // widget, keeps the menu alive.
    GtkMenuImpl() : m_menu(glib::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())))) {}
    ~GtkMenuImpl() override {
        // Entries still held elsewhere outlive their menu: take them out before it is destroyed.
        GList* children = gtk_container_get_children(GTK_CONTAINER(m_menu.get()));
        // Each entry's widget holds its own reference, so removing it here does not finalize it.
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
        // A 1×1 rectangle with north-west gravity on both sides puts the menu's top-left corner
        // exactly at the chosen point.
        GdkRectangle rect{0, 0, 1, 1};
        if (at) {
            rect.x = at->x;
            rect.y = at->y;
        } else {
            // With no point given, the menu opens where the pointer is now.
            gdk_device_get_position(pointer, nullptr, &rect.x, &rect.y);
        }
        // A page's call carries no input event; the menu takes its pointer grab from this one.
        GdkWindow* root = gdk_get_default_root_window();
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // The event takes its own reference on the root window, which gdk_event_free releases
        // again.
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
        // Sunk as the menu is, so the entry survives being taken out of any container.
        m_item = glib::adopt(GTK_WIDGET(g_object_ref_sink(item)));
        if (m_type == MenuItemType::Submenu) {
            m_submenu = std::make_unique<GtkMenuImpl>();
            // The submenu's lifetime rests with m_submenu; the entry only shows it.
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
        // Disconnected first, so no activate signal reaches m_on_activate while the entry is being
        // torn down.
        if (m_activate)
            g_signal_handler_disconnect(m_item.get(), m_activate);
        if (GtkWidget* parent = gtk_widget_get_parent(m_item.get()))
            gtk_container_remove(GTK_CONTAINER(parent), m_item.get());
        // The submenu is detached from the entry before its GtkMenuImpl is destroyed, so the menu
        // it destroys is no longer in use by this entry.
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
        // Only check entries have a state; every other type ignores the call.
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
    core::Result<void> set_accelerator(std::string const& text) override {
        guint key = 0;
        GdkModifierType mods{};
        // Empty text clears the accelerator: key 0 and no modifiers reach the label.
        if (!text.empty()) {
            std::string problem;
            // parse_accelerator signals failure with key 0 and fills `problem` with the reason.
            std::tie(key, mods) = parse_accelerator(text, problem);
            if (key == 0)
                return core::error(fmt::format("invalid accelerator `{}`: {}", text, problem));
        }
        // Only labels that are GtkAccelLabels can show a shortcut; an entry without one, like a
        // separator, accepts the call and shows nothing.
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
    // The handle must come from create_gtk_menu_item, or this cast is invalid.
    auto* w = static_cast<GtkMenuItemImpl&>(handle).widget();
    // Taking the widget out of its current parent first lets insert also move an entry between
    // menus or within this one.
    if (GtkWidget* parent = gtk_widget_get_parent(w))
        gtk_container_remove(GTK_CONTAINER(parent), w);
    gtk_menu_shell_insert(GTK_MENU_SHELL(m_menu.get()), w, static_cast<gint>(position));
}

void GtkMenuImpl::remove(MenuItemHandle& handle) {
    auto* w = static_cast<GtkMenuItemImpl&>(handle).widget();
    // An entry that is in another menu, or in none, is left alone.
    if (gtk_widget_get_parent(w) == m_menu.get())
        gtk_container_remove(GTK_CONTAINER(m_menu.get()), w);
}

} // namespace

std::unique_ptr<MenuHandle> create_gtk_menu() {
    return std::make_unique<GtkMenuImpl>();
}

std::unique_ptr<MenuItemHandle> create_gtk_menu_item(MenuItemOptions options) {
    return std::make_unique<GtkMenuItemImpl>(std::move(options));
}

// The handle must come from create_gtk_menu or a submenu entry, as the cast assumes.
GtkMenu* menu_widget(MenuHandle& menu) {
    return static_cast<GtkMenuImpl&>(menu).menu();
}

} // namespace platform
