#pragma once

#include "app/application.h"
#include "core/logging.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace services {

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", in UTC; control characters inside show escaped
// (core::escape_controls).
std::string format_log_line(std::time_t when, core::logging::Record const&);

// A page's record: its level number (1 trace … 5 error) and target "webview" or "webview:<location>".
core::Result<void> write_page_record(bridge::Args const&);

struct LogSettings {
    // At start and while running: a file past this starts over.
    std::uintmax_t max_file_size{40000};
    // Records above this level are dropped; a release build leaves out DEBUG and TRACE.
#ifdef NDEBUG
    core::logging::Level max_level{core::logging::Level::Info};
#else
    core::logging::Level max_level{core::logging::Level::Trace};
#endif
};

class LogFacility final : public app::Facility {
  public:
    explicit LogFacility(LogSettings settings = {}) : m_settings(settings) {}
    ~LogFacility() override;
    std::string_view name() const override { return "log"; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;

    // Opens (or replaces when over size) the file and becomes the process's log receiver.
    core::Result<void> start(std::filesystem::path const& file, std::FILE* console = stdout);
    void write(core::logging::Record const&);

  private:
    LogSettings m_settings;
    std::mutex m_lock;
    std::FILE* m_file{nullptr};
    std::FILE* m_console{nullptr};
    std::filesystem::path m_path;
    std::uintmax_t m_size{0};
};

} // namespace services
