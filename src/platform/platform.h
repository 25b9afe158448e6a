#pragma once

#include "app/context.h"
#include "app/pages.h"
#include "core/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The seam between the platform-free core and the window system. Nothing here names a toolkit type.
namespace platform {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

enum class Automation { Off, Allowed };

struct Settings {
    std::string scheme;     // the application's own URL scheme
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
    virtual Result<app::PageResponse> serve(std::string_view url) = 0;
    virtual void script_message(std::string const& label, std::string const& page_url, std::string message_json,
                                ReplyFn reply) = 0;
    virtual void window_destroyed(std::string const& label) = 0;
};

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
    // Asks the window to close the way the user would; it is destroyed afterwards.
    virtual void close() = 0;
    virtual void evaluate_script(std::string const& script) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;
    // Thread-safe: runs the task on the main thread; a task that never runs is still freed.
    virtual void post(std::function<void()> task) = 0;
    virtual std::string origin() const = 0;
    virtual Result<std::unique_ptr<Window>> create_window(app::WindowConfig const&) = 0;
    virtual void run() = 0;  // returns after quit()
    virtual void quit() = 0; // stops the loop once the current task ends
    virtual void set_activation_policy(ActivationPolicy) = 0;
};

// Fails when there is no display to open.
Result<std::unique_ptr<Platform>> create(Settings, Host&);

} // namespace platform
