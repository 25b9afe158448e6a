/*
 * Connects the router to the bridge. It builds a Router over the rules database and gives it a
 * callback for the current preferences; it also registers `route_decide` and the commands that
 * check user-typed matchers, rewrites, wrappers and short-link hosts. `preferences` reads
 * settings.json again on each call, but under a mutex it rebuilds the shared, immutable
 * RoutingPreferences only when the five raw values differ from the last ones. `follow` starts or
 * stops a file watch on the database and its write-ahead log, as it is told whether
 * "rules-changed" has listeners. `route_decide` answers on the main thread when `decide_now` can,
 * and posts to the workers otherwise.
 */
#include "services/routing.h"

#include "core/logging.h"
#include "core/paths.h"
#include "desktop/file_watch.h"
#include "routing/conditions.h"
#include "services/sql.h"
#include "services/store.h"

namespace services {

core::Result<void> RoutingFacility::initialize(app::Application& application) {
    m_app = &application;
    auto const dir = LG_TRY(core::app_config_dir(application.context().identity.identifier));
    auto const database = LG_TRY(services::resolve_connection("sqlite:lark-gate.db", dir));
    // The router calls back into `preferences` for the settings it routes with; the warning
    // callback sends its messages to the log.
    m_router = std::make_unique<routing::Router>(
        database, [](std::string const& why) { core::logging::warn("routing", why); },
        [this] { return preferences(); });
    m_database = database;
    // `follow` is told whether "rules-changed" has listeners, and the file watch starts or stops
    // with them.
    application.events().watch("rules-changed", [this](bool heard) { follow(heard); });
    return {};
}

std::shared_ptr<routing::RoutingPreferences const> RoutingFacility::preferences() {
    // Five nulls stand for settings that are absent; when no store can be loaded, all five stay
    // null and the defaults below apply.
    auto values = bridge::json::array({nullptr, nullptr, nullptr, nullptr, nullptr});
    if (auto* stores = m_app->facility<StoreFacility>()) {
        // The store the pages write; loaded here when no page has opened it yet.
        auto& table = m_app->bridge().app_resources();
        if (auto rid = stores->load(table, "settings.json"))
            if (auto store = table.get<Store>(*rid)) {
                values[0] = (*store)->get("linkWrappers").first;
                values[1] = (*store)->get("expandShortLinks").first;
                values[2] = (*store)->get("shortLinkHosts").first;
                values[3] = (*store)->get("appLinks").first;
                values[4] = (*store)->get("removeTrackingParameters").first;
            }
    }
    // The lock covers only the comparison and the rebuild, not the file read above, so two threads
    // may read at once but only one builds at a time.
    std::lock_guard lock(m_preferences_lock);
    // Comparing the raw JSON avoids parsing wrappers, hosts and app links again when nothing
    // changed; callers holding an older pointer keep a valid object.
    if (m_preferences && values == m_preferences_read)
        return m_preferences;
    auto const warn = [](std::string const& why) { core::logging::warn("routing", why); };
    auto made = std::make_shared<routing::RoutingPreferences>();
    made->wrappers = std::make_shared<routing::UserWrappers const>(routing::read_wrappers(values[0], warn));
    // Only a stored `true` turns expansion on.
    made->expand_short_links = values[1].is_boolean() && values[1].get<bool>();
    made->short_hosts = routing::read_short_hosts(values[2], warn);
    made->app_links = routing::read_app_links(values[3], warn);
    // On unless turned off.
    made->remove_tracking = !(values[4].is_boolean() && !values[4].get<bool>());
    m_preferences_read = std::move(values);
    m_preferences = std::move(made);
    return m_preferences;
}

void RoutingFacility::follow(bool heard) {
    if (!heard) {
        // Dropping the handle ends the watch once no page listens.
        m_watch.reset();
        return;
    }
    // Further listeners reuse the watch already running.
    if (m_watch)
        return;
    // A commit lands in the write-ahead log (the main file only at checkpoints, or in other
    // journal modes); both are watched. The page reads the rules again, so a checkpoint that
    // changes nothing costs one read.
    auto wal = m_database;
    // Appends to the file name itself, so "rules.db" becomes "rules.db-wal".
    wal += "-wal";
    // A change to either file emits "rules-changed" with no payload; the pages decide what to
    // read.
    m_watch =
        desktop::watch_files({m_database, wal}, [this] { m_app->events().emit("rules-changed", nullptr); });
}

void RoutingFacility::register_commands(app::Commands& commands) {
    // Passes the router's error through unchanged and turns a decision into JSON.
    auto answer = [](core::Result<routing::Decision> const& d) -> core::Result<bridge::json> {
        if (!d)
            return std::unexpected(d.error());
        return to_json(*d);
    };
    // Usually the rules in memory are current and the answer costs microseconds, on the main
    // thread; reading the database again goes to the workers.
    commands.add_deferred(
        "route_decide", app::On::Main,
        [this, answer](bridge::Call const&, bridge::Args const& args, bridge::Reply const& reply) {
            auto url = args.required<std::string>("url");
            auto all = args.optional<bool>("all");
            // When both arguments fail, the url's error is the one reported.
            if (!url || !all)
                return reply.reject(!url ? url.error() : all.error());
            // Where the link came from, as a page says (the tester: "as if from …"); none is unknown.
            auto given = args.optional<bridge::json>("origin");
            if (!given)
                return reply.reject(given.error());
            // An absent or null origin gives a default Origin, the unknown source; a malformed one
            // rejects the call.
            auto origin = given->has_value() ? routing::origin_from_json(**given) : routing::Origin{};
            if (!origin)
                return reply.reject("route_decide: " + origin.error());
            // A missing `all` means false, which asks only for the winning rule.
            auto const scope = all->value_or(false) ? routing::Scope::All : routing::Scope::Winner;
            // When `decide_now` yields nothing, `decide` below does the work on a worker thread.
            if (auto now = m_router->decide_now(*url, scope, *origin))
                return reply.finish(answer(*now));
            // The url and origin are moved into the task; copies of `reply` and `answer` go with
            // it, so the worker can finish the call.
            m_app->workers().post([this, url = std::move(*url), scope, origin = std::move(*origin), reply,
                                   answer] { reply.finish(answer(m_router->decide(url, scope, origin))); });
        });
    commands.add("route_check_matcher", app::On::Main,
                 [](bridge::Call const&, bridge::Args const& args) -> core::Result<std::string> {
                     auto type = args.required<std::string>("type");
                     auto value = args.required<std::string>("value");
                     if (!type || !value)
                         return core::error(!type ? type.error() : value.error());
                     return routing::check_matcher(*type, *value);
                 });
    // The rewrite as it will be stored, or why it is refused.
    commands.add(
        "route_check_rewrite", app::On::Main,
        [](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
            auto name = args.optional<std::string>("name");
            auto pattern = args.required<std::string>("pattern");
            auto replacement = args.required<std::string>("replacement");
            // The three parse errors are checked in argument order, and only the first is
            // reported.
            for (auto const* problem : {name ? nullptr : &name.error(), pattern ? nullptr : &pattern.error(),
                                        replacement ? nullptr : &replacement.error()})
                if (problem)
                    return core::error(*problem);
            // The name defaults to empty; `compile_rewrite` decides what it accepts and returns
            // the form the page will store.
            auto checked = LG_TRY(routing::compile_rewrite(name->value_or(""), *pattern, *replacement));
            return bridge::json::object(
                {{"name", checked.name}, {"pattern", checked.pattern}, {"replacement", checked.replacement}});
        });
    // The wrapper as it will be stored and matched, or why it is refused.
    commands.add(
        "route_check_wrapper", app::On::Main,
        [](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
            auto name = args.optional<std::string>("name");
            auto host = args.required<std::string>("host");
            auto subdomains = args.optional<bool>("subdomains");
            auto path = args.optional<std::string>("path");
            auto param = args.required<std::string>("param");
            for (auto const* problem : {name ? nullptr : &name.error(), host ? nullptr : &host.error(),
                                        subdomains ? nullptr : &subdomains.error(),
                                        path ? nullptr : &path.error(), param ? nullptr : &param.error()})
                if (problem)
                    return core::error(*problem);
            // A missing name or path becomes empty, and a missing `subdomains` becomes false.
            auto checked = LG_TRY(routing::check_wrapper(
                {name->value_or(""), *host, subdomains->value_or(false), path->value_or(""), *param}));
            return bridge::json::object({{"name", checked.name},
                                         {"host", checked.host},
                                         {"subdomains", checked.subdomains},
                                         {"path", checked.path},
                                         {"param", checked.param}});
        });
    commands.add("route_check_short_host", app::On::Main,
                 [](bridge::Call const&, bridge::Args const& args) -> core::Result<std::string> {
                     auto host = args.required<std::string>("host");
                     if (!host)
                         return core::error(host.error());
                     // Returns the host's stored form, or the reason it is refused.
                     return routing::check_short_host(*host);
                 });
}

} // namespace services
