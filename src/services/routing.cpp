#include "services/routing.h"

#include "core/logging.h"
#include "core/paths.h"
#include "desktop/file_watch.h"
#include "routing/conditions.h"
#include "services/sql.h"

namespace services {

Result<void> RoutingFacility::initialize(app::Application& application) {
    m_app = &application;
    auto const dir = LG_TRY(paths::app_config_dir(application.context().identity.identifier));
    auto const database = LG_TRY(services::resolve_connection("sqlite:lark-gate.db", dir));
    m_router = std::make_unique<routing::Router>(
        database, [](std::string const& why) { logging::warn("routing", why); });
    m_database = database;
    application.events().watch("rules-changed", [this](bool heard) { follow(heard); });
    return {};
}

void RoutingFacility::follow(bool heard) {
    if (!heard) {
        m_watch.reset();
        return;
    }
    if (m_watch)
        return;
    // A commit lands in the write-ahead log (the main file only at checkpoints, or in other
    // journal modes); both are watched. The page reads the rules again, so a checkpoint that
    // changes nothing costs one read.
    auto wal = m_database;
    wal += "-wal";
    m_watch =
        desktop::watch_files({m_database, wal}, [this] { m_app->events().emit("rules-changed", nullptr); });
}

void RoutingFacility::register_commands(app::Commands& commands) {
    auto answer = [](Result<routing::Decision> const& d) -> Result<bridge::json> {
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
            if (!url || !all)
                return reply.reject(!url ? url.error() : all.error());
            // Where the link came from, as a page says (the tester: "as if from …"); none is unknown.
            auto given = args.optional<bridge::json>("origin");
            if (!given)
                return reply.reject(given.error());
            auto origin = given->has_value() ? routing::origin_from_json(**given) : routing::Origin{};
            if (!origin)
                return reply.reject("route_decide: " + origin.error());
            auto const scope = all->value_or(false) ? routing::Scope::All : routing::Scope::Winner;
            if (auto now = m_router->decide_now(*url, scope, *origin))
                return reply.finish(answer(*now));
            m_app->workers().post([this, url = std::move(*url), scope, origin = std::move(*origin), reply,
                                   answer] { reply.finish(answer(m_router->decide(url, scope, origin))); });
        });
    commands.add("route_check_matcher", app::On::Main,
                 [](bridge::Call const&, bridge::Args const& args) -> Result<std::string> {
                     auto type = args.required<std::string>("type");
                     auto value = args.required<std::string>("value");
                     if (!type || !value)
                         return error(!type ? type.error() : value.error());
                     return routing::check_matcher(*type, *value);
                 });
}

} // namespace services
