#pragma once

#include "app/application.h"
#include "core/owner_thread.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace services {

// Which aspects of a window are saved and restored.
enum StateFlags : std::uint32_t {
    StateSize = 1,
    StatePosition = 2,
    StateMaximized = 4,
    StateVisible = 8,
    StateDecorations = 16,
    StateFullscreen = 32,
    StateAll = 63,
};

// Sizes and positions in physical pixels, never scaled.
struct WindowState {
    std::uint32_t width{0};
    std::uint32_t height{0};
    std::int32_t x{0};
    std::int32_t y{0};
    std::int32_t prev_x{0};
    std::int32_t prev_y{0};
    bool maximized{false};
    bool visible{true};
    bool decorated{true};
    bool fullscreen{false};

    bool operator==(WindowState const&) const = default;
    bool empty() const { return *this == WindowState{}; }
};

using WindowStateTable = std::map<std::string, WindowState, std::less<>>;

// Any defect (not an object, a record lacking a field, a field of the wrong type or given twice)
// rejects the whole text.
std::optional<WindowStateTable> parse_window_states(std::string_view text);
// Two-blank pretty layout, fields in their fixed order, no final line feed.
std::string serialize_window_states(WindowStateTable const&);

// Whether any corner of the rectangle lies on one of the monitors (left/top edges in, right/bottom out).
bool touches_any_monitor(WindowState const&, std::span<platform::Monitor const>);

struct WindowStateSettings {
    std::string filename{".window-state.json"};
    std::uint32_t flags{StateAll};
};

// Windows belong to the main loop, and so does all of this: every method runs there (debug builds
// assert it), so the table needs no lock.
class WindowStateFacility final : public app::Facility {
  public:
    explicit WindowStateFacility(WindowStateSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "window-state"; }
    WindowStateSettings const& settings() const { return m_settings; }

    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;
    void on_window_created(app::Application&, platform::Window&) override;
    void on_window_moved(app::Application&, platform::Window&, platform::Position) override;
    void on_window_close_requested(app::Application&, platform::Window&) override;
    void on_exit(app::Application&) override;

    // Start-up read, separate so a test can point it anywhere.
    void load(std::filesystem::path file);
    // A window made hidden for later (the picker) is shown only when something asks for it: it keeps
    // no state, and a record left from before is dropped.
    void keep_out(std::string const& label);
    void restore(platform::Window&, std::span<platform::Monitor const>, std::uint32_t flags);
    void update(platform::Window&, std::uint32_t flags);
    void record_move(std::string const& label, platform::Position);
    // A move the window system reported; ignored while a restore is moving the window itself.
    void moved(platform::Window&, platform::Position);
    core::Result<void> save(app::Application*, std::uint32_t flags);
    std::optional<WindowState> state(std::string const& label) const;

  private:
    WindowStateSettings m_settings;
    app::Application* m_app{nullptr};
    std::filesystem::path m_file;
    core::OwnerThread m_thread;
    // Set while restore() changes a window: the move reports that causes (some windows report at
    // once, from inside the call) are not the user's.
    bool m_restoring{false};
    WindowStateTable m_table;
    std::set<std::string, std::less<>> m_kept_out;
};

} // namespace services
