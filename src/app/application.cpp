#include "app/application.h"

#include <algorithm>

#include "core/logging.h"

#include <fmt/format.h>
#include <malloc.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace app {
namespace {

// A large message or answer leaves large free blocks in the allocator's arenas (one per worker
// thread), which glibc keeps for reuse rather than give back; once the answer is out, they go.
constexpr std::size_t large_message = 1u << 20;
std::atomic<bool> trim_queued{false};

// A moment later, when the call's own copies of the message are gone too; one trim at a time.
void give_back_memory(core::WorkerPool& workers) {
    if (trim_queued.exchange(true))
        return;
    auto timer = std::make_shared<asio::steady_timer>(workers.executor(), std::chrono::milliseconds(500));
    timer->async_wait([timer](asio::error_code const&) {
        trim_queued = false;
        malloc_trim(0);
    });
}

} // namespace

ApplicationBuilder& ApplicationBuilder::facility(std::unique_ptr<Facility> f) {
    m_facilities.push_back(std::move(f));
    return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

ApplicationBuilder& ApplicationBuilder::commands(std::function<void(Application&)> add) {
    m_commands = std::move(add);
    return *this;
}

std::vector<std::string_view> ApplicationBuilder::facility_names() const {
    std::vector<std::string_view> names;
    for (auto const& f : m_facilities)
        names.push_back(f->name());
    return names;
}

core::Result<std::unique_ptr<Application>> ApplicationBuilder::build(Context context,
                                                                     platform::Settings settings) {
    std::unique_ptr<Application> app(
        new Application(std::move(context), std::move(m_facilities), std::move(m_setup)));
    app->m_bridge.set_permissions(&app->m_context.permissions);
    app->m_platform = LG_TRY(platform::create(std::move(settings), *app));
    app->m_bridge.set_page_link(bridge::PageLink{
        [raw = app.get()](std::string const& label, std::string const& script) {
            if (auto* w = raw->window(label))
                w->evaluate_script(script);
        },
        [platform = app->m_platform.get()](std::function<void()> task) { platform->post(std::move(task)); }});
    if (m_commands)
        m_commands(*app);
    Commands commands(app->m_bridge, *app->m_workers);
    for (auto& f : app->m_facilities) {
        if (auto r = f->initialize(*app); !r)
            return core::error(fmt::format("facility {} failed to start: {}", f->name(), r.error()));
        f->register_commands(commands);
    }
    return app;
}

Application::Application(Context context, std::vector<std::unique_ptr<Facility>> facilities, SetupHook setup)
    : m_context(std::move(context)), m_facilities(std::move(facilities)), m_setup(std::move(setup)) {}

Application::~Application() {
    // Work in flight finishes (facilities have refused new work at exit) before anything it uses goes.
    m_workers->join();
    m_bridge.release_all();
    // Windows go before the platform that made them.
    m_windows.clear();
    m_platform.reset();
}

int Application::run() {
    m_platform->post([this] { on_ready(); });
    m_platform->run();
    return m_exit_code;
}

void Application::on_ready() {
    for (auto const& config : m_context.windows) {
        if (!config.create)
            continue;
        if (auto r = create_window(config); !r)
            core::logging::error("app", fmt::format("cannot create window {}: {}", config.label, r.error()));
    }
    for (auto& f : m_facilities)
        f->on_ready(*this);
    if (m_setup)
        if (auto r = m_setup(*this); !r)
            core::logging::error("app", fmt::format("start-up hook failed: {}", r.error()));
}

void Application::exit(int code) {
    if (m_exiting)
        return;
    m_exiting = true;
    m_exit_code = code;
    for (auto& f : m_facilities)
        f->on_exit(*this);
    m_bridge.release_all();
    m_platform->quit();
}

platform::Window* Application::window(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Application::window_labels() const {
    std::vector<std::string> labels;
    for (auto const& [label, _] : m_windows)
        labels.push_back(label);
    return labels;
}

core::Result<platform::Window*> Application::create_window(WindowConfig const& config) {
    if (m_windows.contains(config.label))
        return core::error(fmt::format("a window with label `{}` already exists", config.label));
    auto window = LG_TRY(m_platform->create_window(config));
    auto* raw = window.get();
    m_windows.emplace(config.label, std::move(window));
    if (config.visible)
        m_created_hidden.erase(config.label);
    else
        m_created_hidden.insert(config.label);
    for (auto& f : m_facilities)
        f->on_window_created(*this, *raw);
    return raw;
}

core::Result<PageResponse> Application::serve(std::string_view url) {
    return serve_page(m_context.assets, url, m_platform->origin());
}

void Application::script_message(std::string const& label, std::string const& page_url,
                                 std::string message_json, platform::ReplyFn reply) {
    auto const origin = m_platform->origin();
    bool const local = page_url == origin || page_url.starts_with(origin + "/");
    // Answers may come from worker threads; the web view takes them on the main thread only.
    // A call is answered once, so the sink can hand its reply function over.
    bool const large_call = message_json.size() >= large_message;
    bridge::Reply r([platform = m_platform.get(), workers = m_workers.get(), reply = std::move(reply),
                     large_call](bool ok, bridge::json value) mutable {
        // A path or output with bytes that are not UTF-8 must not end the process: U+FFFD stands in.
        auto text = value.dump(-1, ' ', false, bridge::json::error_handler_t::replace);
        bool const large = large_call || text.size() >= large_message;
        value = nullptr;
        platform->post(
            [reply = std::move(reply), ok, text = std::move(text)]() mutable { reply(ok, std::move(text)); });
        if (large)
            give_back_memory(*workers);
    });
    m_bridge.handle_message(message_json, bridge::Caller{label, page_url, local}, std::move(r));
}

void Application::window_moved(std::string const& label, platform::Position position) {
    if (auto* w = window(label))
        for (auto& f : m_facilities)
            f->on_window_moved(*this, *w, position);
}

void Application::window_close_requested(std::string const& label) {
    if (auto* w = window(label))
        for (auto& f : m_facilities)
            f->on_window_close_requested(*this, *w);
}

void Application::pages_stopped(std::string const& why) {
    if (m_pages_down || m_exiting)
        return;
    m_pages_down = true;
    core::logging::error(
        "app", fmt::format("the pages stopped: their web process {} again soon after a reload", why));
    for (auto& f : m_facilities)
        f->on_pages_stopped(*this);
}

void Application::restart_pages() {
    if (!m_pages_down || m_exiting)
        return;
    m_pages_down = false;
    core::logging::info("app", "the pages start again");
    m_platform->restart_pages();
    for (auto& f : m_facilities)
        f->on_pages_restarted(*this);
}

bool Application::menu_without_page(std::string const& label, std::string const& item_id) {
    if (!m_pages_down)
        return false;
    for (auto& f : m_facilities)
        if (f->on_menu_without_page(*this, label, item_id))
            return true;
    return false;
}

void Application::window_destroyed(std::string const& label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    // The platform is done with the native window; drop our handle later, outside its signal.
    auto dying = std::move(it->second);
    m_windows.erase(it);
    m_events.forget_page(label);
    m_bridge.page_closed(label);
    m_platform->post([dying = std::shared_ptr<platform::Window>(std::move(dying))] {});
    // Windows kept hidden for later (the picker) do not keep the program alive on their own.
    if (std::ranges::all_of(m_windows, [](auto const& w) { return w.second->hides_on_close(); }))
        exit(0);
}

} // namespace app
