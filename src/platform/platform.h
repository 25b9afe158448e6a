#pragma once

#include "core/result.h"
#include "platform/window_config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The seam between the platform-free core and the window system. Nothing here names a toolkit type.
namespace platform {

class MenuSystem; // platform/tray.h

enum class ActivationPolicy { Regular, Accessory, Prohibited };

enum class Automation { Off, Allowed };

// Positions and sizes are in physical pixels.
struct Position {
    int x{0};
    int y{0};
};

struct Size {
    int width{0};
    int height{0};
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    Position work_position;
    Size work_size;
    double scale_factor{1};
};

enum class Theme { Light, Dark };

// The owner of a window of another application, as the window system tells it.
struct WindowOwner {
    int pid{0};             // _NET_WM_PID; 0 when the window does not say
    std::string instance;   // WM_CLASS, first part
    std::string class_name; // WM_CLASS, second part
    std::string how;        // which window it was, for the user
};

// Keys held, as bits: Shift 1, Ctrl 2, Alt 4, Super 8 (routing::Modifier's values).
struct HeldKeys {
    std::uint8_t bits{0};
    bool known{false};
};

// Where the last drop on a window came from, and the keys held when it landed.
struct DropOrigin {
    std::optional<WindowOwner> source; // none when the source window could not be read
    HeldKeys keys;
    std::string problem; // why the source is unknown, for the log
};

// What the application's scheme answers for a page request.
struct PageResponse {
    std::string asset; // the table key that answered
    std::string content_type;
    std::string body;
};

struct Image {
    std::uint32_t width{0};
    std::uint32_t height{0};
    std::vector<std::uint8_t> rgba;
};

struct Settings {
    std::string scheme; // the application's own URL scheme
    std::string program_name;
    std::string display_name;
    std::string page_side_script; // injected at document start; "@LABEL@" becomes the window's label JSON
    Automation automation{Automation::Off};
    bool console_to_stdout{false};
};

// What a page's call carries to the core; the reply must be called on the main thread, once.
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

// Implemented by the core; called on the main thread.
class Host {
  public:
    virtual ~Host() = default;
    virtual core::Result<PageResponse> serve(std::string_view url) = 0;
    virtual void script_message(std::string const& label, std::string const& page_url,
                                std::string message_json, ReplyFn reply) = 0;
    virtual void window_destroyed(std::string const& label) = 0;
    // The window's outer position changed (physical pixels).
    virtual void window_moved(std::string const& label, Position) = 0;
    // The user (or close()) asked the window to close; it is destroyed right after, or hidden when
    // it hides on close.
    virtual void window_close_requested(std::string const& label) = 0;
    // The web process that holds every page ended again soon after its pages were reloaded: they
    // stay down, with their windows still there, until Platform::restart_pages.
    virtual void pages_stopped(std::string const& /*why*/) {}
};

// A file the user picks for a window, in the desktop's own chooser.
struct FileChoice {
    bool save{false};           // a file to write, else one to open
    std::string title;          // "Export Rules"
    std::string accept;         // the button: "Export"
    std::string suggested_name; // save: the name offered
    std::string filter_name;    // "Lark Gate rules"
    std::string filter_pattern; // "*.json"
};
// The chosen file's path; none when the user cancelled or no chooser could be shown.
using FileChosen = std::function<void(std::optional<std::string>)>;

class Window {
  public:
    virtual ~Window() = default;
    virtual std::string const& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_visible() const = 0;
    virtual void set_focus() = 0;
    virtual void set_content_protected(bool) = 0;
    virtual bool is_content_protected() const = 0;
    virtual void set_skip_taskbar(bool) = 0;
    // The user's close (window manager, Alt+F4) hides the window instead, so it can show again at once.
    virtual void set_hide_on_close(bool) {}
    // Where the last drop on this window came from; each drop is told once.
    virtual std::optional<DropOrigin> take_drop_origin() { return std::nullopt; }
    virtual bool hides_on_close() const { return false; }
    // Asks the window to close the way the user would; it is destroyed afterwards.
    virtual void close() = 0;
    // Shows a chooser over the window; `done` runs once, on the main thread.
    virtual void choose_file(FileChoice const&, FileChosen done) { done(std::nullopt); }
    virtual void evaluate_script(std::string const& script) = 0;

    // Moves with the pointer while the primary button stays down, as a title bar would.
    virtual void start_dragging() = 0;
    virtual void toggle_maximize() = 0;

    virtual std::string title() const = 0;
    virtual double scale_factor() const = 0;
    virtual Position inner_position() const = 0;
    virtual Position outer_position() const = 0;
    virtual Size inner_size() const = 0;
    virtual Size outer_size() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_decorated() const = 0;
    virtual bool is_resizable() const = 0;
    virtual bool is_maximizable() const = 0;
    virtual bool is_minimizable() const = 0;
    virtual bool is_closable() const = 0;
    virtual bool is_enabled() const = 0;
    virtual bool is_always_on_top() const = 0;
    virtual Theme theme() const = 0;
    virtual std::optional<Monitor> current_monitor() const = 0;

    // Pages may not call these; the native side and window-state restoring may.
    virtual void set_inner_size(Size) = 0;
    virtual void set_outer_position(Position) = 0;
    virtual void set_title(std::string const&) = 0;
    virtual void set_minimized(bool) = 0;
    virtual void set_maximized(bool) = 0;
    virtual void set_decorations(bool) = 0;
    virtual void set_fullscreen(bool) = 0;
    virtual void center() = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;
    // Thread-safe: runs the task on the main thread; a task that never runs is still freed.
    virtual void post(std::function<void()> task) = 0;
    virtual std::string origin() const = 0;
    virtual core::Result<std::unique_ptr<Window>> create_window(WindowConfig const&) = 0;
    virtual void run() = 0;  // returns after quit()
    virtual void quit() = 0; // stops the loop once the current task ends
    virtual void set_activation_policy(ActivationPolicy) = 0;

    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual std::optional<Monitor> monitor_from_point(Position) const = 0;
    virtual Position cursor_position() const = 0;
    // The window that has the keyboard focus, when it is another application's and the window
    // system tells (X11: _NET_ACTIVE_WINDOW); nullopt otherwise, with why in `problem`.
    virtual std::optional<WindowOwner> active_window(std::string* problem) const {
        if (problem)
            *problem = "this window system does not tell the focused window";
        return std::nullopt;
    }
    // The owner of another program's window named by its X11 id; nullopt off X11, for a window
    // that is gone, or one that tells nothing.
    virtual std::optional<WindowOwner> x11_window(unsigned long /*xid*/, std::string /*how*/,
                                                  std::string* problem) const {
        if (problem)
            *problem = "not an X11 display";
        return std::nullopt;
    }
    // The modifier keys held now, where the window system tells whatever has the focus (X11).
    virtual HeldKeys held_keys() const { return {}; }
    // The clipboard's text, none when it holds no text; `done` runs later on the main thread.
    virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
    virtual std::string framework_version() const = 0;
    // PNG, JPEG and the other formats the toolkit reads, as 8-bit RGBA.
    virtual core::Result<Image> decode_image(std::span<const std::uint8_t> bytes) const = 0;
    // Menus and tray icons; null where the platform has none.
    virtual MenuSystem* menus() { return nullptr; }
    // Loads every window's page again in a new web process, after Host::pages_stopped.
    virtual void restart_pages() {}
};

// Fails when there is no display to open.
core::Result<std::unique_ptr<Platform>> create(Settings, Host&);

} // namespace platform
