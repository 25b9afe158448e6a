#pragma once

#include "core/result.h"
#include "platform/platform.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Menus and tray icons, without toolkit types. Handles are used on the main thread only.
namespace platform {

enum class MenuItemType { Normal, Check, Separator, Submenu };

struct MenuItemOptions {
    MenuItemType type{MenuItemType::Normal};
    std::string text;
    bool enabled{true};
    bool checked{false};
    // Runs on the main thread for each activation by the user, never for changes made through a handle.
    std::function<void()> on_activate;
};

class MenuHandle;

// One entry. Toolkit entries have a single parent, so an entry sits in at most one menu at a time:
// callers take it out of one menu before putting it into another.
class MenuItemHandle {
  public:
    virtual ~MenuItemHandle() = default;
    virtual void set_text(std::string const&) = 0;
    virtual void set_enabled(bool) = 0;
    virtual void set_checked(bool) = 0;
    // Follows the user's clicks on a check entry.
    virtual bool is_checked() const = 0;
    // Shown beside the text ("CmdOrCtrl+Shift+Q"); empty clears. Tray menus take no key presses.
    virtual core::Result<void> set_accelerator(std::string const&) = 0;
    // The entries of a submenu entry; null for the other types.
    virtual MenuHandle* submenu() = 0;
};

// An ordered list of entries: a menu of its own, or the inside of a submenu entry.
class MenuHandle {
  public:
    virtual ~MenuHandle() = default;
    virtual void insert(MenuItemHandle&, std::size_t position) = 0;
    virtual void remove(MenuItemHandle&) = 0;
    // At a point of the screen in logical pixels, or at the pointer.
    virtual void popup(std::optional<Position> at) = 0;
};

struct TrayOptions {
    std::string id;
    std::string temp_dir; // where icon files are written; empty: a private folder
};

// A status icon on the panel. Icons are written to files because panels load them by name.
class Tray {
  public:
    virtual ~Tray() = default;
    // The menu must outlive its use here (until replaced, or remove()); null: no menu.
    virtual void set_menu(MenuHandle*) = 0;
    virtual core::Result<void> set_icon(Image const*) = 0; // null: no icon
    virtual void set_title(std::string const&) = 0;        // text beside the icon
    virtual void set_tooltip(std::string const&) = 0;
    virtual void set_visible(bool) = 0;
    virtual core::Result<void> set_temp_dir(std::string const&) = 0; // empty: a private folder again
    // Takes the icon off the panel and deletes its files; afterwards the handle does nothing.
    virtual void remove() = 0;
};

class MenuSystem {
  public:
    virtual ~MenuSystem() = default;
    virtual std::unique_ptr<MenuHandle> create_menu() = 0;
    virtual std::unique_ptr<MenuItemHandle> create_item(MenuItemOptions) = 0;
    virtual core::Result<std::unique_ptr<Tray>> create_tray(TrayOptions const&) = 0;
};

} // namespace platform
