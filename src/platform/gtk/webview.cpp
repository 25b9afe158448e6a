// The web side of the windows: the shared context, the application's scheme, the page bridge's
// messages, navigation policy and a web process that went away.
#include "platform/gtk/webview.h"

#include "core/logging.h"
#include "platform/gtk/console_echo.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <memory>
#include <utility>

namespace platform {
namespace {

constexpr char const* message_handler_name = "larkGate";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

using ReplyHandle = glib::Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScript = glib::Handle<WebKitUserScript, webkit_user_script_unref>;

// One page call's answer, sent at most once. Dropped unsent, the reply goes back to WebKit, which
// answers the page with undefined (the page rejects that as a malformed answer); sent after its
// window is gone, it is only let go.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js, std::weak_ptr<WindowLink> link)
        : m_reply(webkit_script_message_reply_ref(reply)), m_js(glib::ref(js)), m_link(std::move(link)) {}
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;
    ~PendingReply() {
        if (!m_reply || g_main_context_is_owner(g_main_context_default()))
            return;
        // Let go on the main thread: giving back the last reference answers the page.
        auto const held = glib::owned<std::pair<ReplyHandle, glib::Object<JSCContext>>>(std::move(m_reply),
                                                                                        std::move(m_js));
        g_idle_add_full(
            G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, held.data,
            held.destroy);
    }

    void send(bool ok, std::string_view text) {
        ReplyHandle reply = std::move(m_reply);
        auto const link = m_link.lock();
        if (!reply || !link || !link->live())
            return;
        // The envelope goes over as JSON text that the page parses: a value built here would be
        // parsed, then cloned across to the page, which costs several times more.
        auto const envelope = fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", text);
        glib::Object<JSCValue> value(jsc_value_new_string(m_js.get(), envelope.c_str()));
        webkit_script_message_reply_return_value(reply.get(), value.get());
    }

  private:
    ReplyHandle m_reply;
    glib::Object<JSCContext> m_js;
    std::weak_ptr<WindowLink> m_link;
};

} // namespace

std::string page_script(std::string_view source, std::string_view label) {
    auto const literal =
        nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return replace_all(std::string(source), "@LABEL@", literal);
}

bool WebEngine::is_own_url(std::string_view uri) const {
    auto const o = origin();
    return uri == o || uri.starts_with(o + "/");
}

// A resident utility: the web process gives back caches and garbage once it holds more than a few
// pages need, not only near the machine's limit. Each check reads the whole of /proc/self/smaps
// (over 15 ms of CPU for our web process), so it runs half as often as WebKit's own default: at rest
// it is most of what the program does, while the zone alone stays under the thresholds anyway.
MemoryPressureSettings resident_memory_pressure() {
    MemoryPressureSettings pressure(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), 300);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(), 0.2);
    webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), 0.4);
    webkit_memory_pressure_settings_set_poll_interval(pressure.get(), 60);
    return pressure;
}

// Every page is embedded and served from memory: no page cache, no disk cache of resources.
glib::Object<WebKitWebContext> WebEngine::make_context() const {
    auto const pressure = resident_memory_pressure();
    // Every page is embedded and keeps nothing: no website data on disk, less for the network
    // process to hold.
    auto data = glib::adopt(webkit_website_data_manager_new_ephemeral());
    auto context = glib::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(),
                                        "website-data-manager", data.get(), nullptr)));
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

void WebEngine::start(std::function<WebKitWebView*()> automation_view) {
    m_automation_view = std::move(automation_view);
    m_context = make_context();
    webkit_web_context_register_uri_scheme(m_context.get(), m_settings.scheme.c_str(), on_scheme_request,
                                           this, nullptr);
    // Start-up's freed blocks stay in the main arena otherwise; the pages are up by then.
    g_timeout_add_seconds(
        3,
        [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, m_settings.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m_settings.scheme.c_str());

    if (m_settings.automation == Automation::Allowed) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

void WebEngine::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* engine = static_cast<WebEngine*>(self);
    glib::Handle<WebKitApplicationInfo, webkit_application_info_unref> const info(
        webkit_application_info_new());
    webkit_application_info_set_name(info.get(), engine->m_settings.display_name.c_str());
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* WebEngine::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<WebEngine*>(self)->m_automation_view();
}

void WebEngine::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* engine = static_cast<WebEngine*>(self);
    std::string const uri = webkit_uri_scheme_request_get_uri(request);
    auto page = engine->m_host.serve(uri);
    if (!page) {
        glib::Error e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, e.get());
        return;
    }
    // The bytes own the body from here on and free it with themselves.
    auto const body = glib::owned<std::string>(std::move(page->body));
    glib::Bytes bytes(
        g_bytes_new_with_free_func(body.data->data(), body.data->size(), body.destroy, body.data));
    auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = glib::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
    // fetch() only sees the type when it is among the headers too. The response takes the headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", engine->origin().c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean WebEngine::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
    auto const& link = *static_cast<WindowLinkPtr*>(data);
    auto* window = link->live();
    if (!window) {
        webkit_script_message_reply_return_error_message(reply, "window not found");
        return TRUE;
    }
    // A call may also come as its JSON text, which WebKit carries across far more cheaply.
    glib::String json(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
    std::string message = json ? json.get() : "null";
    char const* uri = webkit_web_view_get_uri(window->view());

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), link);
    ReplyFn answer = [pending](bool ok, std::string text) { pending->send(ok, text); };
    link->host.script_message(link->label, uri ? uri : "", std::move(message), std::move(answer));
    return TRUE;
}

void WebEngine::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
    auto& link = linked(data);
    if (!link.live() || !link.guard)
        return;
    char const* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    auto& guard = *link.guard;
    if (!guard.judging) {
        // The first view to hear of it decides for all. A process that goes down again at once
        // would otherwise be reloaded without end.
        gint64 const now = g_get_monotonic_time();
        guard.reload = guard.reloaded_at == 0 || now - guard.reloaded_at >= 10 * G_USEC_PER_SEC;
        if (guard.reload)
            guard.reloaded_at = now;
        guard.judging = true;
        // Every view hears of one ending in the same turn; once it is over, the host learns of a
        // process that stays down.
        struct Ending {
            std::shared_ptr<CrashGuard> guard;
            Host* host;
            std::string why;
        };
        auto const ending = glib::owned<Ending>(link.guard, &link.host, why);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* ending = static_cast<Ending*>(data);
                ending->guard->judging = false;
                if (!ending->guard->reload)
                    ending->host->pages_stopped(ending->why);
                return G_SOURCE_REMOVE;
            },
            ending.data, ending.destroy);
    }
    if (!guard.reload) {
        core::logging::error(
            "platform",
            fmt::format("the web process {} again; the page of window {} is not reloaded", why, link.label));
        return;
    }
    // Every window shares the process, so each one gets its page back; the drop zone keeps working.
    core::logging::warn("platform",
                        fmt::format("the web process {}; reloading the page of window {}", why, link.label));
    webkit_web_view_reload(view);
}

void WebEngine::restarting() {
    m_guard->reloaded_at = g_get_monotonic_time();
}

gboolean WebEngine::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
    auto* engine = static_cast<WebEngine*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A link dropped where the page does not take it would otherwise replace the page.
    if (!uri || !engine->is_own_url(uri)) {
        core::logging::debug("platform", fmt::format("navigation to {} refused", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

glib::Object<WebKitUserContentManager> WebEngine::make_content(WindowConfig const& config) const {
    auto content = glib::adopt(webkit_user_content_manager_new());
    auto const source = page_script(m_settings.page_side_script, config.label);
    UserScript script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           message_handler_name, nullptr);
    if (m_settings.console_to_stdout) {
        UserScript echo(webkit_user_script_new(console_echo_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                               nullptr));
        webkit_user_content_manager_add_script(content.get(), echo.get());
        webkit_user_content_manager_register_script_message_handler(content.get(), "larkGateConsole");
        g_signal_connect(content.get(), "script-message-received::larkGateConsole",
                         G_CALLBACK(echo_console_line), nullptr);
    }
    return content;
}

WebKitWebView* WebEngine::create_view(WindowConfig const& config, WebKitWebView* related,
                                      WindowLinkPtr const& link) {
    auto settings = glib::adopt(webkit_settings_new());
    // Small, still pages: drawn on the CPU, the web process keeps no GL context, compositing
    // layers or GPU buffers (about 40 MiB with a software GL, before Settings opens).
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_javascript(settings.get(), !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    auto content = make_content(config);

    // Related to a view that is already there, so every window shares one web process: a second
    // window costs a page, not an engine. Its own content manager and settings are kept.
    gboolean const automation = m_settings.automation == Automation::Allowed;
    auto* view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                               content.get(), "settings", settings.get(), "is-controlled-by-automation",
                               automation, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager",
                               content.get(), "settings", settings.get(), "is-controlled-by-automation",
                               automation, nullptr));
    connect_view(view, content.get(), link);
    return view;
}

void WebEngine::connect_view(WebKitWebView* view, WebKitUserContentManager* content,
                             WindowLinkPtr const& link) {
    connect_linked(content, "script-message-with-reply-received::larkGate", G_CALLBACK(on_script_message),
                   link);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    link->guard = m_guard;
    connect_linked(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), link);
}

} // namespace platform
