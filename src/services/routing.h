#pragma once

#include "app/application.h"
#include "routing/router.h"

#include <memory>

namespace services {

// Puts the router on the bridge: `route_decide` (what a link would open in, and why) and
// `route_check_matcher` (the stored form of a matcher a user typed, or why it is refused).
class RoutingFacility final : public app::Facility {
  public:
    std::string_view name() const override { return "routing"; }
    Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;

    routing::Router& router() { return *m_router; }

  private:
    app::Application* m_app{nullptr};
    std::unique_ptr<routing::Router> m_router;
};

} // namespace services
