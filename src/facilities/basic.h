#pragma once

#include "app/application.h"

#include <string>
#include <vector>

// Facilities registered at start whose commands arrive with later work; each already has its
// place in the start-up order and hears the application's events.
namespace facilities {

struct WindowStateSettings {
    std::string filename{".window-state.json"};
};

class WindowStateFacility final : public app::Facility {
public:
    explicit WindowStateFacility(WindowStateSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "window-state"; }
    WindowStateSettings const& settings() const { return m_settings; }

private:
    WindowStateSettings m_settings;
};

enum class Launcher { LaunchAgent, AppleScript };

struct AutostartSettings {
    Launcher launcher{Launcher::LaunchAgent};
    std::vector<std::string> args;
};

class AutostartFacility final : public app::Facility {
public:
    explicit AutostartFacility(AutostartSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "autostart"; }
    AutostartSettings const& settings() const { return m_settings; }

private:
    AutostartSettings m_settings;
};

} // namespace facilities
