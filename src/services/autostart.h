#pragma once

#include "app/application.h"
#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace services {

enum class Launcher { LaunchAgent, AppleScript };

struct AutostartSettings {
    Launcher launcher{Launcher::LaunchAgent};
    std::vector<std::string> args;
};

// What the session starts at login. Fixed once at start: a program moved later keeps being
// registered under its old path until the switch is used again.
struct LoginEntry {
    std::string name;
    std::filesystem::path program;
    std::vector<std::string> args;
};

// The macOS launch agent: a property list, no line feed after its last line.
std::string launch_agent_plist(LoginEntry const&);

// One argument of a desktop entry's Exec key, quoted as that key wants (before the key file's own
// string escaping).
std::string desktop_exec_argument(std::string_view);

// Whether a desktop entry can carry the value unchanged (UTF-8, no control characters).
bool fits_desktop_entry(std::string_view);

// An XDG autostart desktop entry. Fails for a value the format cannot carry (control characters,
// bytes that are not UTF-8, "=" in the program path).
core::Result<std::string> autostart_desktop_entry(LoginEntry const&);

// Looked up on every command rather than at start: an unknown home directory fails the switch,
// never the program.
using FolderSource = std::function<core::Result<std::filesystem::path>()>;

// Where the entry lives and in which form.
struct LoginArtefact {
    enum class Form { LaunchAgent, DesktopEntry };
    Form form{Form::DesktopEntry};
    FolderSource folder;
    std::string file_name;
};

// <home>/Library/LaunchAgents/<name>.plist; enabling creates LaunchAgents but never Library.
LoginArtefact launch_agent_artefact(FolderSource home, std::string_view name);
// <autostart folder>/<id>.desktop; enabling creates the folder with any missing parents.
LoginArtefact desktop_entry_artefact(FolderSource autostart_dir, std::string_view id);

core::Result<void> enable_login_entry(LoginEntry const&, LoginArtefact const&);
// A missing entry is already disabled.
core::Result<void> disable_login_entry(LoginArtefact const&);
// True when the file is there, whatever it holds.
core::Result<bool> login_entry_exists(LoginArtefact const&);

// The running program's file with every symbolic link resolved; the launcher beside it when the
// program was started through it, since that is what desktop and autostart entries must run.
core::Result<std::filesystem::path> running_executable();

class AutostartFacility final : public app::Facility {
  public:
    explicit AutostartFacility(AutostartSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "autostart"; }
    AutostartSettings const& settings() const { return m_settings; }
    core::Result<void> initialize(app::Application&) override;
    void register_commands(app::Commands&) override;

    LoginEntry const& entry() const { return m_entry; }
    LoginArtefact const& artefact() const { return m_artefact; }

  private:
    AutostartSettings m_settings;
    LoginEntry m_entry;
    LoginArtefact m_artefact;
};

} // namespace services
