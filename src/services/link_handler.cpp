#include "services/link_handler.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "desktop/directories.h"
#include "desktop/installed.h"
#include "desktop/launch.h"
#include "desktop/notify.h"
#include "glib/ptr.h"
#include "instance/cli.h"
#include "platform/clipboard.h"
#include "platform/link_apps.h"
#include "routing/app_links.h"
#include "routing/clean.h"
#include "routing/targets.h"
#include "services/autostart.h"
#include "services/recent_links.h"
#include "services/routing.h"
#include "services/shell.h"
#include "services/store.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace services {
namespace {

// The program's own icon, as PNG, for the icon theme.
std::vector<std::uint8_t> icon_png(app::Icon const& icon) {
    if (icon.width == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
        return {};
    auto const pixbuf =
        glib::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width) * 4, nullptr, nullptr));
    gchar* png = nullptr;
    gsize size = 0;
    bool const saved =
        pixbuf && gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr);
    glib::String const owned(png);
    if (!saved)
        return {};
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(owned.get());
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// The host as a page reads it from the link (`URL.host`): with the port when the link names one.
std::string shown_host(std::string const& link) {
    g_autoptr(GUri) uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return {};
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (g_uri_get_port(uri) > 0)
        host += ":" + std::to_string(g_uri_get_port(uri));
    return host;
}

// The log keeps the link as it arrived and the one opened, with each step between, or why a step
// kept the link as it was.
void log_unwrapping(routing::Decision const& d) {
    for (auto const& hop : d.expanded)
        core::logging::info("handler", d.link.text + " expanded (short link): " + hop);
    if (!d.expand_stopped.empty())
        core::logging::warn("handler", d.link.text + " is kept, not expanded: " + d.expand_stopped);
    for (auto const& step : d.unwrapped)
        core::logging::info("handler", d.link.text + " unwrapped by " + step.by + ": " + step.url);
    if (!d.unwrap_stopped.empty())
        core::logging::warn("handler", d.link.text + " opens as given, not unwrapped: " + d.unwrap_stopped);
    if (!d.cleaned.empty())
        core::logging::info("handler", d.link.text + " cleaned (removed " + routing::join_names(d.cleaned) +
                                           "): " + d.cleaned_url);
    for (auto const& step : d.rewritten)
        core::logging::info("handler", d.link.text + " rewritten by " + step.by + ": " + step.url);
    if (!d.rewrite_stopped.empty())
        core::logging::warn("handler", d.link.text + " is not rewritten: " + d.rewrite_stopped);
    if (d.link.href != d.link.text)
        core::logging::info("handler", "Routed " + d.link.text + " as " + d.link.href);
}

// Whether an entry runs this program (by its id, or by its Exec's program): handing it a link
// would only bring the link back.
bool runs_this_program(GAppInfo* app, std::string const& own_id) {
    if (char const* id = g_app_info_get_id(app); id && own_id == id)
        return true;
    char const* exe = g_app_info_get_executable(app);
    g_autofree char* found = exe ? g_find_program_in_path(exe) : nullptr;
    if (!found)
        return false;
    std::error_code ec;
    auto const program = std::filesystem::canonical(found, ec);
    if (ec)
        return false;
    auto const self = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec && program.parent_path() == self.parent_path() &&
        program.filename().string().starts_with("lark-gate"))
        return true;
    auto const launcher = services::running_executable();
    return launcher && program == *launcher;
}

} // namespace

LinkHandlerFacility::~LinkHandlerFacility() {
    if (m_monitor)
        g_signal_handlers_disconnect_by_data(m_monitor.get(), this);
}

core::Result<void> LinkHandlerFacility::initialize(app::Application& application) {
    m_app = &application;
    m_monitor = glib::adopt(g_app_info_monitor_get());
    g_signal_connect_swapped(m_monitor.get(), "changed", G_CALLBACK(+[](LinkHandlerFacility* self) {
                                 self->m_application_ids.clear();
                                 self->m_apps.reset();
                                 self->m_link_apps.reset();
                             }),
                             this);
    m_icons_watch = platform::watch_link_app_icons([this] { m_link_apps.reset(); });
    auto const& identity = application.context().identity;
    auto const config = LG_TRY(core::app_config_dir(identity.identifier));
    m_default = std::make_unique<DefaultHandler>(identity.identifier, config / "link-handler.json",
                                                 application.workers());
    // Off the start-up path: nothing waits for the entry.
    application.workers().post([this] { install_entry(); });
    return {};
}

// Rewritten on every start when it differs, so a moved program keeps being the one that runs.
// A failure costs only the desktop integration: logged, start-up goes on.
void LinkHandlerFacility::install_entry() {
    auto const& identity = m_app->context().identity;
    auto const data = desktop::resolve_directory(desktop::DirectoryKind::Data, identity.identifier);
    auto const program = services::running_executable();
    if (!data || !program) {
        core::logging::warn(
            "handler", fmt::format("desktop entry not written: {}", !data ? data.error() : program.error()));
        return;
    }
    // Installed by a package: its entry (same id) names this program already; one of our own would
    // only shadow it, and would outlive the package.
    std::vector<std::filesystem::path> system_dirs;
    for (auto const* const* dir = g_get_system_data_dirs(); *dir; ++dir)
        system_dirs.emplace_back(*dir);
    char const* search_path = g_getenv("PATH");
    if (auto system =
            system_entry_for(identity.identifier, *program, system_dirs, search_path ? search_path : "")) {
        auto const removed = remove_written_entry(*data / "applications", *data / "icons",
                                                  identity.identifier, identity.product_name);
        if (!removed)
            core::logging::warn("handler",
                                fmt::format("the desktop entry written earlier stays: {}", removed.error()));
        core::logging::info("handler",
                            fmt::format("using the installed desktop entry {}{}", system->string(),
                                        removed && *removed ? "; the one written earlier was removed" : ""));
        return;
    }
    auto const text = desktop_entry_text(identity.identifier, identity.product_name, *program);
    if (!text) {
        core::logging::warn("handler", fmt::format("desktop entry not written: {}", text.error()));
        return;
    }
    auto const png = icon_png(m_app->context().default_window_icon);
    std::vector<IconFile> icons;
    if (!png.empty())
        icons.push_back({int(m_app->context().default_window_icon.width), png});
    auto written =
        install_desktop_entry(*data / "applications", *data / "icons", identity.identifier, *text, icons);
    if (!written)
        core::logging::warn("handler", fmt::format("desktop entry not written: {}", written.error()));
    else if (*written)
        core::logging::info("handler",
                            fmt::format("desktop entry written: {}",
                                        (*data / "applications" / desktop_id(identity.identifier)).string()));
}

void LinkHandlerFacility::on_window_created(app::Application&, platform::Window& window) {
    if (window.label() == platform::labels::main)
        m_page_ready = false; // a new page registers its listener anew
    if (window.label() == platform::labels::picker)
        window.set_hide_on_close(true);
}

// Closing the picker (window manager, Alt+F4) answers the link shown as Esc does; the next one,
// if any, is asked at once: the others were never seen, so they are not the user's to lose.
void LinkHandlerFacility::on_window_close_requested(app::Application&, platform::Window& window) {
    if (window.label() != platform::labels::picker)
        return;
    if (auto const* head = m_picker.head())
        dismiss(head->id, "the picker was closed");
    if (!m_picker.empty())
        if (auto shown = show_picker(); !shown)
            core::logging::error("handler", fmt::format("cannot show the picker again: {}", shown.error()));
    picker_changed();
}

// Links still waiting for a choice are not opened; the log says which.
void LinkHandlerFacility::on_exit(app::Application&) {
    if (m_picker.empty())
        return;
    core::logging::warn("handler",
                        fmt::format("{} links were waiting in the picker at exit", m_picker.size()));
    for (auto const& link : m_picker.take_through(m_picker.last_id()))
        core::logging::warn("handler", "Not opened, the program ended before a choice: " + link);
}

bridge::json LinkHandlerFacility::picker_state() const {
    auto const* head = m_picker.head();
    if (!head)
        return nullptr;
    auto state = bridge::json::object(
        {{"id", head->id}, {"url", head->url}, {"waiting", m_picker.size()}, {"last", m_picker.last_id()}});
    if (!head->given.empty())
        state["given"] = head->given;
    if (!head->from.empty())
        state["from"] = head->from;
    return state;
}

void LinkHandlerFacility::picker_changed() {
    if (m_picker.empty())
        if (auto* picker = m_app->window(platform::labels::picker))
            picker->hide();
    // A page not listening yet (or reloading) asks for the state when it is ready.
    m_app->events().emit(picker_event, picker_state(), std::string(platform::labels::picker));
}

bool LinkHandlerFacility::dismiss(std::uint64_t id, std::string_view how) {
    auto const url = m_picker.take(id);
    if (url)
        core::logging::info("handler", fmt::format("Not opened, {}: {}", how, *url));
    return url.has_value();
}

core::Result<void> LinkHandlerFacility::show_picker() {
    auto* picker = m_app->window(platform::labels::picker);
    if (!picker) {
        auto const* config = m_app->context().window(platform::labels::picker);
        if (!config)
            return core::error("this build has no picker window");
        picker = LG_TRY(m_app->create_window(*config));
    }
    if (picker->is_visible())
        return {}; // where the user has it, and the focus stays where it is
    // Near the pointer, inside the monitor's work area.
    auto& platform = m_app->platform();
    auto const pointer = platform.cursor_position();
    auto const size = picker->outer_size();
    int x = pointer.x - size.width / 2, y = pointer.y - 24;
    auto monitor = platform.monitor_from_point(pointer);
    if (!monitor) {
        // In a gap between monitors of different sizes: the nearest one.
        auto const distance = [&](platform::Monitor const& m) {
            auto const dx =
                std::max({m.position.x - pointer.x, 0, pointer.x - (m.position.x + m.size.width)});
            auto const dy =
                std::max({m.position.y - pointer.y, 0, pointer.y - (m.position.y + m.size.height)});
            return std::int64_t(dx) * dx + std::int64_t(dy) * dy;
        };
        auto const all = platform.monitors();
        if (auto nearest = std::ranges::min_element(all, {}, distance); nearest != all.end())
            monitor = *nearest;
    }
    if (monitor) {
        auto const& at = monitor->work_position;
        auto const& room = monitor->work_size;
        x = std::clamp(x, at.x, std::max(at.x, at.x + room.width - size.width));
        y = std::clamp(y, at.y, std::max(at.y, at.y + room.height - size.height));
    }
    picker->set_outer_position({x, y});
    picker->show();
    picker->set_focus();
    return {};
}

core::Result<void> LinkHandlerFacility::copy_link(std::string const& link) {
    if (link.empty() || link.size() > instance::max_url_length)
        return core::error(fmt::format("not a link to copy ({} bytes)", link.size()));
    if (auto copied = platform::write_clipboard_text(link); !copied) {
        core::logging::error("handler", fmt::format("Not copied, {}: {}", copied.error(), link));
        return copied;
    }
    core::logging::info("handler", link + "," + std::string(routing::copy_link_target));
    // The server may take its time to answer.
    m_app->workers().post([identity = m_app->context().identity, link] {
        desktop::send({identity.product_name, identity.identifier, "Link copied", link});
    });
    return {};
}

core::Result<LinkHandlerFacility::AppLinkOpen> LinkHandlerFacility::app_link_for(std::string const& link) {
    if (link.size() > instance::max_url_length)
        return core::error(fmt::format("a link of {} bytes is longer than Lark Gate takes", link.size()));
    auto const parsed = LG_TRY(routing::parse_link(link));
    std::shared_ptr<routing::RoutingPreferences const> preferences;
    if (auto* routing = m_app->facility<services::RoutingFacility>())
        preferences = routing->preferences();
    auto const converted = LG_TRY(routing::app_link(
        parsed, preferences ? std::span(preferences->app_links) : std::span<routing::AppLinkSpec const>()));
    g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(converted.scheme.c_str());
    if (!handler)
        return core::error(fmt::format("no application handles {}: links", converted.scheme));
    if (runs_this_program(handler, desktop_id(m_app->context().identity.identifier)))
        return core::error(fmt::format("the handler for {}: links is Lark Gate itself", converted.scheme));
    char const* name = g_app_info_get_name(handler);
    if (!g_app_info_supports_uris(handler))
        return core::error(fmt::format("{}, the handler for {}: links, takes no links",
                                       name ? name : "the application", converted.scheme));
    char const* id = g_app_info_get_id(handler);
    if (!id)
        return core::error(fmt::format("the handler for {}: links has no desktop entry", converted.scheme));
    return AppLinkOpen{converted.url, id, name ? name : id, converted.by};
}

core::Result<void> LinkHandlerFacility::ask(std::string url, std::string given, std::string from) {
    if (url.size() > instance::max_url_length)
        return core::error(fmt::format("a link of {} bytes is longer than the picker takes", url.size()));
    if (given.size() > instance::max_url_length)
        given.clear(); // only shown; the link itself is what counts
    auto const id = LG_TRY(m_picker.push(std::move(url), std::move(given), std::move(from)));
    // The page hears of the link before its window maps: its first frame shows this link, not
    // the last one's "No link to open".
    picker_changed();
    if (auto shown = show_picker(); !shown) {
        m_picker.take(id);
        picker_changed();
        return shown;
    }
    return {};
}

void LinkHandlerFacility::on_pages_stopped(app::Application&) {
    m_page_ready = false;
    // Waiting for a page that is not coming.
    instance::Handled handled;
    for (auto const& link : std::exchange(m_waiting, {}))
        open_without_pages(link, instance::DirectLaunch::InProcess, handled);
}

// Links the picker still holds were asked before the pages stopped: ask them again.
void LinkHandlerFacility::on_pages_restarted(app::Application&) {
    if (m_picker.empty())
        return;
    if (auto shown = show_picker(); !shown)
        core::logging::error("handler", fmt::format("cannot show the picker again: {}", shown.error()));
    picker_changed();
}

routing::Origin LinkHandlerFacility::origin_of(SourceFacts const& facts) {
    if (!m_apps)
        m_apps = AppIndex::installed(desktop_id(m_app->context().identity.identifier));
    return find_origin(*m_apps, facts, "/proc", [](std::string const& why) {
        core::logging::debug("handler", "source unknown: " + why);
    });
}

routing::Origin LinkHandlerFacility::sender_origin(instance::Sender const& sender) {
    SourceFacts facts;
    facts.chain = sender.chain;
    auto& platform = m_app->platform();
    // Started by the desktop portal for an application (a sandboxed one, often): the window it
    // named is the asker's, and a better witness than the focus.
    if (!sender.parent_window.empty()) {
        if (auto const xid = instance::x11_parent_window(sender.parent_window))
            facts.window =
                platform.x11_window(*xid, "the window that asked the desktop portal", &facts.window_problem);
        else
            facts.window_problem = "the desktop portal named a window that cannot be asked (" +
                                   core::escape_controls(sender.parent_window.substr(0, 64)) + ")";
        if (!facts.window)
            core::logging::debug("handler", "the portal's window is no source: " + facts.window_problem +
                                                "; asking the focus");
    }
    if (!facts.window)
        facts.window = platform.active_window(&facts.window_problem);
    if (!facts.window)
        if (char const* sway = g_getenv("SWAYSOCK"); sway && *sway) {
            std::string problem;
            facts.window = sway_focused(sway, &problem);
            if (!facts.window)
                facts.window_problem += "; " + problem;
        }
    facts.keys = platform.held_keys();
    return origin_of(facts);
}

bridge::json LinkHandlerFacility::setting(char const* name) {
    if (auto* stores = m_app->facility<StoreFacility>()) {
        // The page's own store, as it left it; read from its file when no page opened it.
        auto& table = m_app->bridge().app_resources();
        if (auto rid = stores->load(table, "settings.json"))
            if (auto store = table.get<Store>(*rid))
                return (*store)->get(name).first;
    }
    return nullptr;
}

// "Hold Shift to choose", on unless turned off.
bool LinkHandlerFacility::shift_chooses(routing::Origin const& origin) {
    if (!origin.modifiers_known || !origin.holds(routing::Modifier::Shift))
        return false;
    auto const on = setting("holdShiftToChoose");
    return !on.is_boolean() || on.get<bool>();
}

instance::Handled LinkHandlerFacility::open_links(std::vector<std::string> links,
                                                  instance::DirectLaunch direct,
                                                  instance::Sender const& sender) {
    instance::Handled handled;
    auto& by_sender = handled.launches;
    if (links.empty()) {
        // Started again without links (the application menu does so): the user is looking for the
        // running one, so the drop zone shows and Settings opens above it.
        m_app->restart_pages();
        if (auto* main = m_app->window(platform::labels::main)) {
            main->show();
            main->set_focus();
        }
        auto* settings = m_app->window(platform::labels::settings);
        if (!settings)
            if (auto const* config = m_app->context().window(platform::labels::settings)) {
                auto created = m_app->create_window(*config);
                if (created)
                    settings = *created;
                else
                    core::logging::warn("handler", fmt::format("cannot open Settings: {}", created.error()));
            }
        if (settings) {
            settings->show();
            settings->set_focus();
        }
        return handled;
    }
    auto const origin = sender_origin(sender);
    bool const choose = shift_chooses(origin);
    for (auto& link : links) {
        if (m_app->pages_down()) {
            core::logging::info("handler", link + " arrived " + describe(origin));
            open_without_pages(link, direct, handled, origin);
            continue;
        }
        if (choose) {
            core::logging::info("handler",
                                link + " arrived " + describe(origin) + ": Shift was held, the picker asks");
            auto asked = ask(link, {}, origin.known() ? origin.name : std::string());
            if (asked)
                continue;
            core::logging::warn("handler", fmt::format("cannot show the picker: {}", asked.error()));
        }
        if (m_page_ready && open_directly(link, direct, by_sender, origin))
            continue;
        if (m_page_ready && ask_directly(link, origin))
            continue;
        if (m_page_ready)
            m_app->events().emit(open_event,
                                 bridge::json::object({{"url", link}, {"origin", services::to_json(origin)}}),
                                 std::string(platform::labels::main));
        else
            m_waiting.push_back(std::move(link));
    }
    return handled;
}

std::string const& LinkHandlerFacility::application_id(std::string const& name) {
    auto found = m_application_ids.find(name);
    if (found != m_application_ids.end())
        return found->second;
    // The opener's own lookup, so both pick the same entry for a name.
    std::string id;
    if (auto const target = glib::adopt(desktop::find_application(name)))
        if (char const* i = g_app_info_get_id(target.get()))
            id = i;
    return m_application_ids.emplace(name, std::move(id)).first->second;
}

// A link from outside that a rule gives to an installed application opens without the page's
// hops and the opener's process start: that is most of what a click in another application waits
// for. Everything else (no rule, a browser profile, an application that is not there, a failed
// launch) takes the page's way, which knows the fallback, the picker and how to tell the user.
bool LinkHandlerFacility::open_directly(std::string const& link, instance::DirectLaunch direct,
                                        std::vector<instance::SenderLaunch>& by_sender,
                                        routing::Origin const& origin) {
    if (direct == instance::DirectLaunch::None)
        return false;
    auto* routing = m_app->facility<services::RoutingFacility>();
    if (!routing)
        return false;
    auto decision = routing->router().decide_now(link, routing::Scope::Winner, origin);
    if (!decision || !*decision || (*decision)->matches.empty())
        return false;
    auto const& application = (*decision)->matches.front().rule->application;
    // What is opened is the link as a browser reads it, the one the rule was chosen for.
    auto const& href = (*decision)->link.href;
    if (application == routing::copy_link_target) {
        // Copied here whoever starts applications. Not copied: the page's way tells the user and
        // sends the link elsewhere.
        if (!copy_link(href))
            return false;
        log_unwrapping(**decision);
        core::logging::info("handler", "Get Matching Rules with URL " + shown_host(href));
        remember(link, href, origin, application, "rule");
        return true;
    }
    if (application == routing::app_link_target) {
        // None: the page's way logs why and sends the link where no rule decides.
        auto const own = app_link_for(href);
        if (!own)
            return false;
        if (direct == instance::DirectLaunch::BySender)
            by_sender.push_back({own->id, own->url});
        else if (!start_entry(own->id, own->url))
            return false;
        log_unwrapping(**decision);
        core::logging::info("handler", link + " arrived " + describe(origin));
        core::logging::info("handler", "Get Matching Rules with URL " + shown_host(href));
        core::logging::info("handler",
                            fmt::format("{} opens in {} as {} ({})", href, own->name, own->url, own->by));
        core::logging::info("handler", own->url + "," + own->name);
        return true;
    }
    auto const& id = application_id(application);
    if (id.empty() || id == desktop_id(m_app->context().identity.identifier))
        return false; // not installed, or this program: the page's way says so
    if (direct == instance::DirectLaunch::BySender)
        by_sender.push_back({id, href});
    else if (!start_entry(id, href))
        return false;
    log_unwrapping(**decision);
    core::logging::info("handler", link + " arrived " + describe(origin));
    // The records a drop writes.
    core::logging::info("handler", "Get Matching Rules with URL " + shown_host(href));
    core::logging::info("handler", href + "," + application);
    remember(link, href, origin, application, "rule");
    return true;
}

// A link no rule decides under "Ask me" goes to the picker from here, with the records the page's
// way writes: the page's hops before the picker shows are most of what the user waits for. A rule
// that matched, a decision that needs the workers or fails, and "Otherwise open with" take the
// page's way, which knows the fallback and tells the user about a missing application.
bool LinkHandlerFacility::ask_directly(std::string const& link, routing::Origin const& origin) {
    auto* routing = m_app->facility<services::RoutingFacility>();
    if (!routing || setting("whenNoRuleMatches") != "ask")
        return false;
    auto decision = routing->router().decide_now(link, routing::Scope::Winner, origin);
    if (!decision || !*decision || !(*decision)->matches.empty())
        return false;
    core::logging::info("handler", link + " arrived " + describe(origin));
    log_unwrapping(**decision);
    auto asked = ask((*decision)->link.href, link, origin.name);
    if (!asked)
        core::logging::warn("handler", fmt::format("cannot show the picker: {}", asked.error()));
    return asked.has_value();
}

bool LinkHandlerFacility::start_entry(std::string const& id, std::string const& link) {
    g_autoptr(GDesktopAppInfo) target = g_desktop_app_info_new(id.c_str());
    if (!target)
        return false;
    GList uris{const_cast<char*>(link.c_str()), nullptr, nullptr};
    auto started = desktop::start_entry(target, &uris, desktop::Caller::Stays);
    if (!started)
        core::logging::warn("handler", fmt::format("cannot start {}: {}", id, started.error()));
    return started.has_value();
}

std::optional<std::string> LinkHandlerFacility::fallback_application(std::string const& link) {
    bridge::json const chosen = setting("fallbackApplication");
    bridge::json const when = setting("whenNoRuleMatches");
    if (when == "ask")
        core::logging::info("handler", "the picker cannot be shown while the pages are down: " + link +
                                           " opens in the fallback application");
    if (chosen.is_string()) {
        auto name = chosen.get<std::string>();
        if (name.find_first_not_of(" \t\n") != std::string::npos)
            return name;
    }
    auto const previous = m_default->status().previous_https;
    if (previous && *previous != desktop_id(m_app->context().identity.identifier))
        if (g_autoptr(GDesktopAppInfo) app = g_desktop_app_info_new(previous->c_str()))
            if (char const* name = g_app_info_get_name(G_APP_INFO(app)))
                return std::string(name);
    return std::nullopt;
}

// What the page does with a link, without the page: rules first, then "Otherwise open with" (the
// picker is a page too). The records are those of a drop; a link that opens nowhere makes the
// sender's status fail, with the reason.
void LinkHandlerFacility::open_without_pages(std::string const& given, instance::DirectLaunch direct,
                                             instance::Handled& handled, routing::Origin const& origin) {
    std::string link = given; // as a browser reads it, once the engine has read it
    std::string rule_application;
    if (auto* routing = m_app->facility<services::RoutingFacility>()) {
        auto decision = routing->router().decide_now(link, routing::Scope::Winner, origin);
        auto decided =
            decision ? std::move(*decision) : routing->router().decide(link, routing::Scope::Winner, origin);
        if (!decided)
            core::logging::error("handler",
                                 "Error while deciding where " + link + " opens: " + decided.error());
        else {
            log_unwrapping(*decided);
            link = decided->link.href;
            if (!decided->matches.empty())
                rule_application = decided->matches.front().rule->application;
        }
    }
    core::logging::info("handler", "Get Matching Rules with URL " + shown_host(link));
    if (rule_application == routing::copy_link_target) {
        if (copy_link(link)) {
            remember(given, link, origin, rule_application, "rule");
            return;
        }
        rule_application.clear(); // the reason is logged; the link goes where no rule decides
    }
    if (rule_application == routing::app_link_target) {
        auto const own = app_link_for(link);
        if (own) {
            core::logging::info("handler",
                                fmt::format("{} opens in {} as {} ({})", link, own->name, own->url, own->by));
            core::logging::info("handler", own->url + "," + own->name);
            if (direct == instance::DirectLaunch::BySender) {
                handled.launches.push_back({own->id, own->url});
                return;
            }
            if (start_entry(own->id, own->url))
                return;
            core::logging::warn("handler",
                                fmt::format("cannot start {} for {}; {} goes where no rule decides", own->id,
                                            own->url, link));
        } else {
            core::logging::info("handler",
                                fmt::format("{} does not open in an application of its own ({}): it goes "
                                            "where no rule decides",
                                            link, own.error()));
        }
        rule_application.clear();
    }
    auto const installed = [](std::string const& name) {
        return glib::adopt(desktop::find_application(name)) != nullptr ||
               desktop::find_target(name, [](std::string const& w) {
                   core::logging::warn("handler", w);
               }).has_value();
    };
    std::optional<std::string> target;
    if (!rule_application.empty() && installed(rule_application)) {
        target = rule_application;
    } else {
        if (!rule_application.empty())
            core::logging::info("handler", rule_application + " is not installed: " + link +
                                               " goes where no rule decides");
        target = fallback_application(link);
    }
    core::logging::info("handler", link + "," + target.value_or(""));
    remember(given, link, origin, target.value_or(""),
             target && *target == rule_application ? "rule" : "default");

    // An installed entry starts at once, from the sender when it waits for the answer.
    auto const& id = target ? application_id(*target) : std::string();
    if (!id.empty() && id != desktop_id(m_app->context().identity.identifier)) {
        if (direct == instance::DirectLaunch::BySender) {
            handled.launches.push_back({id, link});
            return;
        }
        if (start_entry(id, link))
            return;
        core::logging::warn("handler", fmt::format("cannot start {} for {}; the opener tries", id, link));
    }
    // A browser profile, the opener's own choice, or an entry that would not start: the opener,
    // which tells the user when nothing opens. Its status is the answer.
    std::vector<std::string> args;
    if (target)
        args = {"-a", *target, link};
    else
        args = {link};
    auto const status = run_opener(args);
    if (!status) {
        core::logging::error("handler", "Error while opening the URL " + link + ": " + status.error());
        handled.status = 1;
        handled.message +=
            (handled.message.empty() ? "" : "\n") + fmt::format("cannot open {}: {}", link, status.error());
    }
}

void LinkHandlerFacility::remember(std::string const& given, std::string const& url,
                                   routing::Origin const& origin, std::string const& target,
                                   char const* via) {
    if (auto* recent = m_app->facility<RecentFacility>())
        recent->record({.given = given,
                        .url = url,
                        .source = origin.known() ? origin.name : std::string(),
                        .target = target,
                        .via = via});
}

void LinkHandlerFacility::register_commands(app::Commands& commands) {
    // Reading and writing GIO's defaults and our own file: workers.
    commands.add("handler_status", app::On::Workers, [this](bridge::Call const&, bridge::Args const&) {
        return core::Result<bridge::json>(to_json(m_default->status()));
    });
    // Taken in the order the calls arrive (on the main thread); the handler's sequence runs them one
    // after another on the workers, so the desktop ends as the last call asked.
    commands.add_deferred(
        "handler_set_default", app::On::Main,
        [this](bridge::Call const&, bridge::Args const& args, bridge::Reply const& reply) {
            auto const on = args.required<bool>("enabled");
            if (!on)
                return reply.reject(on.error());
            m_default->set_default(*on, [on = *on, reply](core::Result<Status> status) {
                if (!status) {
                    core::logging::error("handler", status.error());
                    return reply.reject(status.error());
                }
                core::logging::info("handler",
                                    on ? "Lark Gate opens links from other applications"
                                       : "links from other applications go back to their previous handlers");
                reply.resolve(to_json(*status));
            });
        });
    // Icons come from the toolkit's theme: main thread. Kept until the entries or the icon theme
    // change, so a picker that asks at each showing does not hold up its own first frame.
    commands.add("handler_apps", app::On::Main,
                 [this](bridge::Call const&, bridge::Args const&) -> core::Result<bridge::json> {
                     if (m_link_apps)
                         return *m_link_apps;
                     auto list = bridge::json::array();
                     for (auto const& app :
                          platform::link_apps(desktop_id(m_app->context().identity.identifier))) {
                         auto j = bridge::json::object();
                         j["id"] = app.id;
                         j["name"] = app.name;
                         j["icon"] = app.icon ? bridge::json(*app.icon) : bridge::json(nullptr);
                         // What Shift+Enter in the picker opens: the browser's private window target.
                         if (desktop::browser_for(app.id) != nullptr)
                             j["privateWindow"] =
                                 desktop::target_name(app.name, desktop::Choice{.private_window = true});
                         list.push_back(std::move(j));
                     }
                     m_link_apps = list;
                     return list;
                 });
    // Whether each application name (as a rule or the fallback names it) opens anything: the opener's
    // own lookup, an installed entry or a browser profile. Reads every desktop entry: workers.
    commands.add("handler_installed", app::On::Workers,
                 [](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
                     auto const names = LG_TRY(args.required<std::vector<std::string>>("names"));
                     auto answer = bridge::json::array();
                     for (auto const& name : names) {
                         bool found = glib::adopt(desktop::find_application(name)) != nullptr;
                         if (!found)
                             found = desktop::find_target(name, [](std::string const& w) {
                                         core::logging::warn("handler", w);
                                     }).has_value();
                         answer.push_back(found);
                     }
                     return answer;
                 });
    // What the routing page tells the user about a link it sent elsewhere than asked. The server
    // may take its time to answer: workers.
    commands.add("handler_notify", app::On::Workers,
                 [this](bridge::Call const& call, bridge::Args const& args) -> core::Result<void> {
                     if (call.caller.window_label != platform::labels::main)
                         return core::error("only the drop zone tells about the links it routes");
                     auto const summary = LG_TRY(args.required<std::string>("summary"));
                     auto const body = LG_TRY(args.required<std::string>("body"));
                     auto const& identity = m_app->context().identity;
                     desktop::send({identity.product_name, identity.identifier, summary, body});
                     return {};
                 });
    // A rule's "Copy link", or Ctrl+C in the picker: only the pages that route or offer links.
    commands.add("handler_copy_link", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const& args) -> core::Result<void> {
                     if (call.caller.window_label != platform::labels::main &&
                         call.caller.window_label != platform::labels::picker)
                         return core::error("only the drop zone and the picker copy links");
                     return copy_link(LG_TRY(args.required<std::string>("url")));
                 });
    // "The application for this link": its own form and the application that opens it, or why it
    // has none here (the pages then send it where no rule decides).
    commands.add(
        "handler_app_link", app::On::Main,
        [this](bridge::Call const& call, bridge::Args const& args) -> core::Result<bridge::json> {
            if (call.caller.window_label != platform::labels::main &&
                call.caller.window_label != platform::labels::picker)
                return core::error("only the drop zone and the picker open links");
            auto const url = LG_TRY(args.required<std::string>("url"));
            auto const own = app_link_for(url);
            if (!own)
                return bridge::json::object({{"why", own.error()}});
            return bridge::json::object({{"url", own->url}, {"application", own->name}, {"by", own->by}});
        });
    // Only the drop zone routes; its page says when it listens.
    commands.add("handler_ready", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const&) -> core::Result<bridge::json> {
                     if (call.caller.window_label != platform::labels::main)
                         return core::error("only the drop zone takes links");
                     m_page_ready = true;
                     return bridge::json(std::exchange(m_waiting, {}));
                 });
    commands.add("handler_picker_ready", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const&) -> core::Result<bridge::json> {
                     if (call.caller.window_label != platform::labels::picker)
                         return core::error("only the picker takes links to offer");
                     return picker_state();
                 });
    // The routing page asks; a refusal sends the link to the fallback there.
    commands.add("handler_show_picker", app::On::Main,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<void> {
                     auto url = LG_TRY(args.required<std::string>("url"));
                     auto given = LG_TRY(args.optional<std::string>("given"));
                     auto from = LG_TRY(args.optional<std::string>("from"));
                     return ask(std::move(url), given.value_or(""), from.value_or(""));
                 });
    // Where the last drop on the zone came from and the keys held as it landed: asked once per
    // drop by the zone, which routes its link with it.
    commands.add("handler_drop_origin", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const&) -> core::Result<bridge::json> {
                     if (call.caller.window_label != platform::labels::main)
                         return core::error("only the drop zone takes drops");
                     auto* zone = m_app->window(platform::labels::main);
                     auto dropped = zone ? zone->take_drop_origin() : std::nullopt;
                     SourceFacts facts;
                     if (dropped) {
                         facts.window = dropped->source;
                         facts.window_problem = dropped->problem;
                         facts.keys = dropped->keys;
                     } else {
                         facts.window_problem = "the window system did not tell where the drop came from";
                     }
                     return services::to_json(origin_of(facts));
                 });
    // The picker's answer for one link: opened (by the page) or dismissed. Whether it still waited:
    // a link already answered is not opened twice.
    commands.add("handler_picker_done", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const& args) -> core::Result<bridge::json> {
                     if (call.caller.window_label != platform::labels::picker)
                         return core::error("only the picker answers for its links");
                     auto const id = LG_TRY(args.required<std::uint64_t>("id"));
                     auto const dismissed = LG_TRY(args.required<bool>("dismissed"));
                     bool const waited =
                         dismissed ? dismiss(id, "dismissed in the picker") : m_picker.take(id).has_value();
                     picker_changed();
                     return waited;
                 });
    // "Open all with ...": every link up to the last one the user saw, for the page to open.
    commands.add("handler_picker_take", app::On::Main,
                 [this](bridge::Call const& call, bridge::Args const& args) -> core::Result<bridge::json> {
                     if (call.caller.window_label != platform::labels::picker)
                         return core::error("only the picker answers for its links");
                     auto const through = LG_TRY(args.required<std::uint64_t>("through"));
                     auto taken = m_picker.take_through(through);
                     picker_changed();
                     return bridge::json(std::move(taken));
                 });
}

} // namespace services
