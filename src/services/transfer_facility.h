#pragma once

#include "app/application.h"
#include "services/sql.h"
#include "services/transfer.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace services {

// Settings → Rules: Export… and Import…. The file is chosen in the desktop's chooser over the
// calling window; an import is planned first (`rules_import_plan`) and written only when the page
// confirms that plan (`rules_import_apply`), the preferences through the store the pages share.
class TransferFacility final : public app::Facility {
  public:
    explicit TransferFacility(std::vector<Migration> migrations) : m_migrations(std::move(migrations)) {}
    std::string_view name() const override { return "transfer"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;

  private:
    core::Result<bridge::json> settings();
    core::Result<void> write_settings(transfer::Prepared const&);

    app::Application* m_app{nullptr};
    std::vector<Migration> m_migrations;
    std::filesystem::path m_database;
    std::mutex m_lock;
    std::uint64_t m_next_token{1};
    // The one import planned and not yet confirmed.
    struct Pending {
        std::uint64_t token;
        transfer::Prepared prepared;
    };
    std::optional<Pending> m_pending;
};

} // namespace services
