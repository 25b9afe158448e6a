#pragma once

#include "app/application.h"

namespace services {

// The page's way to end or restart the program.
class ProcessFacility final : public app::Facility {
  public:
    std::string_view name() const override { return "process"; }
    core::Result<void> initialize(app::Application& app) override {
        m_app = &app;
        return {};
    }
    void register_commands(app::Commands&) override;

  private:
    app::Application* m_app{nullptr};
};

} // namespace services
