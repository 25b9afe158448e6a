#pragma once

#include "app/commands.h"
#include "app/context.h"
#include "app/events.h"
#include "app/pages.h"
#include "bridge/bridge.h"
#include "core/result.h"
#include "core/worker_pool.h"
#include "platform/platform.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class Application;

// The common shape of every native facility: settings come in through its constructor, it
// registers its commands on the bridge, and it hears the application's events.
class Facility {
  public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    virtual core::Result<void> initialize(Application&) { return {}; }
    virtual void register_commands(Commands&) {}
    virtual void on_ready(Application&) {}
    virtual void on_window_created(Application&, platform::Window&) {}
    virtual void on_window_moved(Application&, platform::Window&, platform::Position) {}
    virtual void on_window_close_requested(Application&, platform::Window&) {}
    // The pages went down for good (their web process kept ending), and came back.
    virtual void on_pages_stopped(Application&) {}
    virtual void on_pages_restarted(Application&) {}
    // A page's menu entry clicked while the pages are down; true: the facility took the click.
    virtual bool on_menu_without_page(Application&, std::string const& /*label*/,
                                      std::string const& /*item_id*/) {
        return false;
    }
    virtual void on_exit(Application&) {}
};

using SetupHook = std::function<core::Result<void>(Application&)>;

class ApplicationBuilder {
  public:
    ApplicationBuilder& facility(std::unique_ptr<Facility>);
    ApplicationBuilder& setup(SetupHook);
    // The application's own commands (windows, events, images…), registered before the facilities'.
    ApplicationBuilder& commands(std::function<void(Application&)>);
    std::vector<std::string_view> facility_names() const;

    // Builds the platform and initialises the facilities in registration order.
    core::Result<std::unique_ptr<Application>> build(Context, platform::Settings);

  private:
    std::vector<std::unique_ptr<Facility>> m_facilities;
    SetupHook m_setup;
    std::function<void(Application&)> m_commands;
};

class Application final : public platform::Host {
  public:
    ~Application() override;

    Context const& context() const { return m_context; }
    bridge::Bridge& bridge() { return m_bridge; }
    EventHub& events() { return m_events; }
    core::WorkerPool& workers() { return *m_workers; }
    platform::Platform& platform() { return *m_platform; }

    // Runs the event loop until the process is asked to end; returns the exit code.
    int run();
    // Ends the loop with the code after every facility has heard the exit event.
    void exit(int code);
    // Exits with 0, then the process starts itself again.
    void restart() {
        m_restart = true;
        exit(0);
    }
    bool restart_requested() const { return m_restart; }

    // Whether the pages are down (their web process kept ending) until restart_pages.
    bool pages_down() const { return m_pages_down; }
    // Loads every page again in a new web process; nothing when they are up.
    void restart_pages();
    // A click on an entry of a page's menu: while the pages are down, a facility may take it in
    // the page's place. False: the page is to hear of it.
    bool menu_without_page(std::string const& label, std::string const& item_id);

    platform::Window* window(std::string_view label);
    std::vector<std::string> window_labels() const;
    core::Result<platform::Window*> create_window(WindowConfig const&);
    // Made hidden, to be shown later on demand (the picker): not a window the user put somewhere.
    bool created_hidden(std::string_view label) const { return m_created_hidden.contains(label); }

    template <typename T> T* facility() {
        for (auto& f : m_facilities)
            if (auto* t = dynamic_cast<T*>(f.get()))
                return t;
        return nullptr;
    }

    // platform::Host
    core::Result<PageResponse> serve(std::string_view url) override;
    void script_message(std::string const& label, std::string const& page_url, std::string message_json,
                        platform::ReplyFn reply) override;
    void window_destroyed(std::string const& label) override;
    void window_moved(std::string const& label, platform::Position) override;
    void window_close_requested(std::string const& label) override;
    void pages_stopped(std::string const& why) override;

  private:
    friend class ApplicationBuilder;
    Application(Context, std::vector<std::unique_ptr<Facility>>, SetupHook);
    void on_ready();

    Context m_context;
    std::unique_ptr<core::WorkerPool> m_workers{std::make_unique<core::WorkerPool>()};
    bridge::Bridge m_bridge;
    EventHub m_events;
    std::unique_ptr<platform::Platform> m_platform;
    std::vector<std::unique_ptr<Facility>> m_facilities;
    SetupHook m_setup;
    std::map<std::string, std::unique_ptr<platform::Window>, std::less<>> m_windows;
    std::set<std::string, std::less<>> m_created_hidden;
    int m_exit_code{0};
    bool m_exiting{false};
    bool m_restart{false};
    bool m_pages_down{false};
};

} // namespace app
