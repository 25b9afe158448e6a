#pragma once

#include "app/application.h"
#include "glib/ptr.h"
#include "instance/instance.h"
#include "platform/window_labels.h"
#include "services/handler_entry.h"
#include "services/origin.h"
#include "services/picker_queue.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct _GAppInfoMonitor;

namespace services {

// Links from outside the drop zone (the command line, the desktop's link handler) go to the
// drop-zone page, which routes them exactly as drops. Also the desktop-entry and default-handler
// commands of the General tab, and the picker window.
class LinkHandlerFacility final : public app::Facility {
  public:
    ~LinkHandlerFacility() override;
    std::string_view name() const override { return "handler"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;
    void on_window_created(app::Application&, platform::Window&) override;
    void on_window_close_requested(app::Application&, platform::Window&) override;
    void on_exit(app::Application&) override;
    void on_pages_stopped(app::Application&) override;
    void on_pages_restarted(app::Application&) override;

    // Main thread. Before the drop-zone page is ready the links wait for it; while the pages are
    // down they are routed here. Returns the links the sender is to start itself (only when
    // `direct` is BySender), and a failure status for links that could not be opened.
    instance::Handled open_links(std::vector<std::string> links,
                                 instance::DirectLaunch direct = instance::DirectLaunch::InProcess,
                                 instance::Sender const& sender = {});
    // Main thread. Puts a link in the picker's queue and shows the picker; refused when the queue
    // is full or the window cannot be made, and the caller then opens the link elsewhere.
    // `given`: the link as it arrived, when routing changed it (shown on hover); `from`: the
    // application it came from, for the picker to say.
    core::Result<void> ask(std::string url, std::string given = {}, std::string from = {});
    // Main thread. Puts the link on the clipboard and says so in a notification; a link that could
    // not be copied is logged with the reason, so it is not lost.
    core::Result<void> copy_link(std::string const& link);
    // The application's own link for a link and the installed entry that opens it (the desktop's
    // default for its scheme, never Lark Gate), or why there is none.
    struct AppLinkOpen {
        std::string url;  // the application's form
        std::string id;   // the desktop entry
        std::string name; // its Name
        std::string by;   // the table's entry that converted it
    };
    core::Result<AppLinkOpen> app_link_for(std::string const& link);
    // Main thread. Where links from this sender come from, and the keys held now.
    routing::Origin sender_origin(instance::Sender const&);

    static constexpr char const* open_event = "open-url";
    static constexpr char const* picker_event = "picker-url";

  private:
    void install_entry();
    bool open_directly(std::string const& link, instance::DirectLaunch direct,
                       std::vector<instance::SenderLaunch>& by_sender, routing::Origin const& origin);
    // Under "Ask me", a link no rule decides goes to the picker without the page; false: the page's way.
    bool ask_directly(std::string const& link, routing::Origin const& origin);
    routing::Origin origin_of(SourceFacts const&);
    // One value of the General tab's settings file, null when unset or unreadable.
    bridge::json setting(char const* name);
    bool shift_chooses(routing::Origin const&);
    // Without the page: the rule's application, else the fallback; the picker cannot be shown.
    void open_without_pages(std::string const& link, instance::DirectLaunch direct,
                            instance::Handled& handled, routing::Origin const& origin = {});
    // Lists a link carried out here among the recent links, as the pages list theirs.
    void remember(std::string const& given, std::string const& url, routing::Origin const& origin,
                  std::string const& target, char const* via);
    // Starts the entry with the link as the opener would; false when it did not start.
    bool start_entry(std::string const& id, std::string const& link);
    // The application "Otherwise open with" names, else the default before Lark Gate; none: the
    // opener's own choice.
    std::optional<std::string> fallback_application(std::string const& link);
    // The desktop id of the entry an application name means, "" for none.
    std::string const& application_id(std::string const& name);

    app::Application* m_app{nullptr};
    std::unique_ptr<DefaultHandler> m_default;
    bool m_page_ready{false};
    std::vector<std::string> m_waiting;
    // What the picker page shows: the first waiting link, how many wait, the last one's id.
    bridge::json picker_state() const;
    void picker_changed();
    // Shows the picker; near the pointer when it was hidden.
    core::Result<void> show_picker();
    // A link handled without opening it: the user's choice, recorded. Whether it waited.
    bool dismiss(std::uint64_t id, std::string_view how);

    PickerQueue m_picker;
    // Finding an entry by name reads every desktop entry; kept until GIO says they changed.
    std::unordered_map<std::string, std::string> m_application_ids;
    std::optional<AppIndex> m_apps; // the same, for finding where links come from
    glib::Object<struct _GAppInfoMonitor> m_monitor;
    // handler_apps' answer, until the entries or the icon theme change.
    std::optional<bridge::json> m_link_apps;
    std::shared_ptr<void> m_icons_watch;
};

} // namespace services
