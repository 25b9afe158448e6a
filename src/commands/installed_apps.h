#pragma once

#include "app/commands.h"
#include "bridge/bridge.h"
#include "desktop/app_listing.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

using desktop::Found;
using desktop::Listed;

struct AppInfo {
    std::string id;
    std::string name;
    std::string path;
};

bridge::json to_json(AppInfo const&);

// Standard Base64 (RFC 4648 alphabet) with "=" padding, no line breaks.
std::string base64(std::string_view bytes);

// "app_" + the Base64 of the path's bytes.
std::string app_id(std::string_view path);

// A browser profile's id: "app_" + the Base64 of the bytes of path, "\n" and the profile key;
// never the same as the browser's own app_id(path).
std::string app_id(std::string_view path, std::string_view profile);

// The key the list is ordered by: the full Unicode lower-case form (root locale), as UTF-8.
std::string sort_key(std::string_view name);

// Gives each entry its id, then sorts stably by sort_key compared as bytes.
std::vector<AppInfo> catalogue(std::vector<Found>);

// Scanned afresh on every call, on the calling thread.
std::vector<AppInfo> get_installed_apps();

// The installed applications kept ready: listed on a worker once at start and again after
// desktop entries change, so a call gets a copy of a ready list. Profiles are read afresh per call
// (a handful of small files), off the main thread. Use from the main thread only.
class InstalledApps : public std::enable_shared_from_this<InstalledApps> {
  public:
    using Post = std::function<void(std::function<void()>)>;
    using Done = std::function<void(std::vector<AppInfo>)>;
    // to_worker runs a task off the main thread; to_main runs one back on it.
    InstalledApps(Post to_worker, Post to_main);

    // Lists once and watches for changes; calling it again does nothing.
    void start();
    // done runs on a worker thread with the list as it stands after every change seen so far.
    void get(Done done);
    // A change seen by the watch: the next answer waits for a new listing.
    void changed();
    // Runs on the main thread once the list is current again after changes (not after the first
    // listing), so a page that asks then gets the new list.
    void on_relisted(std::function<void()> relisted) { m_relisted = std::move(relisted); }

  private:
    struct Keyed;
    struct Snapshot;
    void list();
    void listed(std::shared_ptr<Snapshot const>, unsigned generation);
    void answer(Done, std::shared_ptr<Snapshot const>) const;

    Post m_to_worker;
    Post m_to_main;
    std::shared_ptr<void> m_watch;
    std::shared_ptr<Snapshot const> m_ready;
    std::vector<Done> m_waiting;
    std::function<void()> m_relisted;
    unsigned m_generation{0}; // bumped by each change
    bool m_listing{false};
    bool m_started{false};
};

// get_installed_apps, for any page the application serves itself (the permission table does not
// list it). Answers from the kept list once kept() gives one; until then it lists on the spot.
void register_installed_apps_command(::app::Commands&, std::function<InstalledApps*()> kept = {});

} // namespace commands
