#pragma once

#include "bridge/args.h"
#include "instance/process_chain.h"
#include "platform/platform.h"
#include "routing/origin.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which installed application a link came from: the sender's process chain, the focused window
// (X11, sway) or a drop's source window, mapped to a desktop entry. Unknown stays unknown.
namespace services {

// The installed applications, by what a process or a window tells about them.
class AppIndex {
  public:
    struct App {
        std::string id;
        std::string name;
    };
    // Every entry the user can launch (GIO), except `own_id`.
    static AppIndex installed(std::string_view own_id);
    // `executable`: the entry's Exec program, a path or a name found on PATH.
    void add(App app, std::string const& executable, std::string const& wm_class);

    // The entry whose program the process runs; none when several different ones would fit.
    App const* by_process(instance::ProcessInfo const&) const;
    // The entry whose StartupWMClass, else whose desktop id, is the class (any case).
    App const* by_class(std::string_view) const;
    // The entry "<app id>.desktop", as Flatpak exports an application's entry.
    App const* by_app_id(std::string_view) const;
    bool empty() const { return m_apps.empty(); }

  private:
    std::vector<App> m_apps;
    std::multimap<std::string, std::size_t> m_by_path;
    std::multimap<std::string, std::size_t> m_by_name; // the program's file name
    std::multimap<std::string, std::size_t> m_by_class;
    std::multimap<std::string, std::size_t> m_by_id;
};

// What the desktop told about the link's way here.
struct SourceFacts {
    std::vector<instance::ProcessInfo> chain;    // the sender's parents, nearest first
    std::optional<platform::WindowOwner> window; // the focused window or the drag source
    std::string window_problem;                  // why there is none
    platform::HeldKeys keys;
};

using DebugLog = std::function<void(std::string const&)>;

// The Flatpak application a process runs in: its sandbox's /.flatpak-info, seen from outside
// through `proc`/<pid>/root. Nullopt for a process in no sandbox (nothing in `problem`), or for
// an unreadable, oversized, linked or broken file (why in `problem`).
std::optional<std::string> flatpak_app(std::filesystem::path const& proc, int pid, std::string* problem);

// The chain wins when one of its processes is an installed application (sure: it asked for the
// link); else the window (the one the desktop portal named, else the focused one), by the Flatpak
// application its process runs in, by its process (`proc` is /proc or a folder laid out like it),
// then by its class (likely: the focus may have moved, or the asker named another's window). Why
// nothing was found goes to `debug`.
routing::Origin find_origin(AppIndex const&, SourceFacts const&, std::filesystem::path const& proc,
                            DebugLog const& debug);

// The focused node of sway's tree, over its IPC socket ($SWAYSOCK): its app id (or X11 class) and pid.
std::optional<platform::WindowOwner> sway_focused(std::string const& socket, std::string* problem);
// The same, from the tree's JSON; split out for reading bad trees.
std::optional<platform::WindowOwner> sway_focused_in(std::string_view tree, std::string* problem);

// For pages and the log.
bridge::json to_json(routing::Origin const&);
// "from Firefox (the focused window), holding Shift+Ctrl"; "from an unknown application".
std::string describe(routing::Origin const&);

} // namespace services
