#pragma once

// Starting other programs, the one way the program, the launcher and the opener do it: no shell,
// none of our descriptors, switches or signal settings, and a Result with the reason on failure.

#include "core/result.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// The program's own switches (automation, inspector, console), which no child is to see.
bool is_own_switch(std::string_view name);

// This process's environment without those switches, as NAME=value strings.
std::vector<std::string> child_environment();

// A GSpawnChildSetupFunc: every signal back to its default handling and none blocked, whatever
// the starting process changed for itself (GIO ignores SIGPIPE). Async-signal-safe.
void reset_signals(void* = nullptr);

// posix_spawn attributes that do the same, for a caller that sets up the child's descriptors.
class SpawnAttributes {
  public:
    SpawnAttributes();
    ~SpawnAttributes();
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
    posix_spawnattr_t const* get() const { return &m_attr; }

  private:
    posix_spawnattr_t m_attr;
};

struct Detached {
    std::vector<std::string> argv; // argv[0] is looked up on PATH when it has no slash
    std::vector<std::string> env;  // NAME=value; empty: child_environment()
    std::string dir;               // working folder; empty: ours
    bool keep_output = false;      // standard output and error: ours rather than /dev/null
};

// Starts a program detached: not our child once this returns (no zombie to collect), standard
// input on /dev/null. A program that cannot be started is an error; what it does later is not.
core::Result<void> start_detached(Detached const&);

// argv of a desktop entry's program: detached, with child_environment() plus
// GIO_LAUNCHED_DESKTOP_FILE as GIO sets it, in the entry's Path folder when it names one, and
// standard output and error on /dev/null so a caller's pipes are not held open.
core::Result<void> start_detached(GDesktopAppInfo*, std::vector<std::string> const& argv);

enum class Caller {
    Ends,  // a short-lived caller (the launcher, the opener): waits until the entry has started
    Stays, // the program: a D-Bus activated entry is handed its links without waiting
};

// Starts a desktop entry with uris as `gio open` would: a D-Bus activated one by its bus name,
// any other spawned without our standard streams, signal settings or switches.
core::Result<void> start_entry(GDesktopAppInfo*, GList* uris, Caller caller);

} // namespace desktop
