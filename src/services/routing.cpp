#include "services/routing.h"

#include "core/logging.h"
#include "core/paths.h"
#include "services/sql.h"

namespace routing {

Result<void> RoutingFacility::initialize(app::Application& application) {
    m_app = &application;
    auto const dir = LG_TRY(paths::app_config_dir(application.context().identity.identifier));
    auto const database = LG_TRY(services::resolve_connection("sqlite:lark-gate.db", dir));
    m_router = std::make_unique<Router>(database, [](std::string const& why) { logging::warn("routing", why); });
    return {};
}

void RoutingFacility::register_commands(app::Commands& commands) {
    auto& bridge = commands.bridge();
    bridge.register_command("route_decide", [this](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto url = args.required<std::string>("url");
        auto all = args.optional<bool>("all");
        if (!url || !all) {
            reply.reject(!url ? url.error() : all.error());
            return;
        }
        auto const scope = all->value_or(false) ? Scope::All : Scope::Winner;
        auto answer = [](Result<Decision> const& d) -> Result<bridge::json> {
            if (!d)
                return std::unexpected(d.error());
            return to_json(*d);
        };
        // Usually the rules in memory are current and the answer costs microseconds; reading
        // the database again goes to the workers.
        if (auto now = m_router->decide_now(*url, scope)) {
            reply.finish(answer(*now));
            return;
        }
        m_app->workers().post([this, url = std::move(*url), scope, reply, answer] {
            reply.finish(answer(m_router->decide(url, scope)));
        });
    });
    bridge.register_command("route_check_matcher", [](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto type = args.required<std::string>("type");
        auto value = args.required<std::string>("value");
        if (!type || !value) {
            reply.reject(!type ? type.error() : value.error());
            return;
        }
        reply.finish(check_matcher(*type, *value));
    });
}

} // namespace routing
