/*
 * Autostart settings, a launcher kind (LaunchAgent unless set) and an argument list, held by a
 * facility that only hands them out read-only.
 */
#pragma once

#include "app/application.h"

#include <string>
#include <vector>

namespace facilities {

enum class Launcher { LaunchAgent, AppleScript };

struct AutostartSettings {
    Launcher launcher{Launcher::LaunchAgent};
    std::vector<std::string> args;
};

class AutostartFacility final : public app::Facility {
public:
    // The settings are moved in once at construction and never changed afterwards.
    explicit AutostartFacility(AutostartSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "autostart"; }
    AutostartSettings const& settings() const { return m_settings; }

private:
    AutostartSettings m_settings;
};

} // namespace facilities
