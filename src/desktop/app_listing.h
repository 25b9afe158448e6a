#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The installed applications as the desktop lists them (GIO only: no toolkit, no display).
namespace desktop {

// One application as a catalogue finds it, before it gets its id and its place in the order.
// A browser profile is an entry of its own: the browser's desktop file as path, plus the
// profile's key (desktop::Profile::key).
struct Found {
    std::string name;
    std::string path;
    std::optional<std::string> profile;
};

// What this platform calls its installed applications; implemented per platform
// (the desktop entries a user can launch). Never fails: fewer entries instead.
std::vector<Found> platform_catalogue();

// A desktop entry as listed, before profiles: browsers carry what reads their profiles again.
struct Listed {
    Found entry;
    std::function<std::vector<Found>()> profiles; // set for known browsers only
};

// The platform's applications without their profiles, in the platform's order (slow: reads every
// entry; any thread).
std::vector<Listed> platform_listing();

// Calls changed on the calling thread's main context whenever the platform's list may have
// changed; the watch ends with the handle.
std::shared_ptr<void> platform_watch(std::function<void()> changed);

} // namespace desktop
