/*
 * Declares a facility named "window-state" that keeps the settings it was constructed with; its
 * one setting is a file name, which defaults to ".window-state.json".
 */
#pragma once

#include "app/application.h"

#include <string>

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

} // namespace facilities
