#pragma once

#include "glib/ptr.h"
#include "platform/gtk/window.h"
#include "platform/platform.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The script injected into each page: "@LABEL@" in `source` becomes the window's label as a JSON
// string (text that is not UTF-8 comes out with U+FFFD in its place).
std::string page_script(std::string_view source, std::string_view label);

using MemoryPressureSettings =
    glib::Handle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// When the shared web process gives memory back, and how often it checks.
MemoryPressureSettings resident_memory_pressure();

// The web engine every window shares: one context that serves the application's scheme to its
// pages and carries their calls to the host.
class WebEngine {
  public:
    WebEngine(Settings const& settings, Host& host) : m_settings(settings), m_host(host) {}
    WebEngine(WebEngine const&) = delete;
    WebEngine& operator=(WebEngine const&) = delete;

    // Once the toolkit is up. `automation_view` names the view a WebDriver session drives.
    void start(std::function<WebKitWebView*()> automation_view);

    std::string origin() const { return m_settings.scheme + "://localhost"; }
    bool is_own_url(std::string_view uri) const;

    // A window's view, not yet loading. Related to `related` when there is one, so that every
    // window shares one web process.
    WebKitWebView* create_view(WindowConfig const& config, WebKitWebView* related, WindowLinkPtr const& link);
    // The pages are about to be reloaded after they stopped: a new ending soon after is judged
    // as one after a reload.
    void restarting();

  private:
    glib::Object<WebKitWebContext> make_context() const;
    glib::Object<WebKitUserContentManager> make_content(WindowConfig const& config) const;
    void connect_view(WebKitWebView* view, WebKitUserContentManager* content, WindowLinkPtr const& link);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer link);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer link);

    Settings const& m_settings;
    Host& m_host;
    glib::Object<WebKitWebContext> m_context;
    std::function<WebKitWebView*()> m_automation_view;
    std::shared_ptr<CrashGuard> m_guard{std::make_shared<CrashGuard>()};
};

} // namespace platform
