#include "services/autostart.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "glib/ptr.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace services {
namespace {

namespace fs = std::filesystem;

std::string os_error(int code) {
    return std::generic_category().message(code);
}

// Paths are bytes; error texts travel to the page as JSON and must be valid text.
std::string shown(fs::path const& path) {
    return core::utf8_lossy(path.native());
}

std::string xml_text(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The Exec key's quoting: an argument with a reserved character goes in double quotes, inside
// which " ` $ \ take a backslash. A literal % is doubled so that it is never read as a field code.
// Not g_shell_quote: it quotes with single quotes, which desktop entries do not allow.
std::string exec_argument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool const quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote)
        out += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    if (quote)
        out += '"';
    return out;
}

core::Result<void> make_folder(fs::path const& folder, LoginArtefact::Form form) {
    if (form == LoginArtefact::Form::DesktopEntry) {
        // A missing XDG base directory is created private, as that convention asks.
        fs::path prefix;
        for (auto const& part : folder.parent_path()) {
            prefix /= part;
            if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
                return core::error(os_error(errno));
        }
    }
    // The launch agent form never creates Library: a home without it is not a macOS home.
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return core::error(os_error(errno));
    return {};
}

core::Result<std::string> render(LoginEntry const& entry, LoginArtefact::Form form) {
    if (form == LoginArtefact::Form::LaunchAgent)
        return launch_agent_plist(entry);
    return autostart_desktop_entry(entry);
}

} // namespace

// Desktop entries are UTF-8 text with one key per line: control characters have no place in a
// value that a reader would hand back unchanged.
bool fits_desktop_entry(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return false;
    return core::is_valid_utf8(value);
}

std::string desktop_exec_argument(std::string_view argument) {
    return exec_argument(argument);
}

std::string launch_agent_plist(LoginEntry const& entry) {
    std::string arguments = "<string>" + xml_text(entry.program.native()) + "</string>";
    for (auto const& argument : entry.args)
        arguments += "<string>" + xml_text(argument) + "</string>";
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "  <dict>\n"
                       "  <key>Label</key>\n"
                       "  <string>{}</string>\n"
                       "  <key>ProgramArguments</key>\n"
                       "  <array>{}</array>\n"
                       "  <key>RunAtLoad</key>\n"
                       "  <true/>\n"
                       "  </dict>\n"
                       "</plist>",
                       xml_text(entry.name), arguments);
}

core::Result<std::string> autostart_desktop_entry(LoginEntry const& entry) {
    auto const& program = entry.program.native();
    // The format forbids "=" in the program's path, even quoted.
    if (!fits_desktop_entry(program) || program.find('=') != std::string::npos)
        return core::error("app path can't be written to a desktop entry: " + shown(entry.program));
    if (!fits_desktop_entry(entry.name))
        return core::error("app name can't be written to a desktop entry: " + core::utf8_lossy(entry.name));
    std::string exec = exec_argument(program);
    for (auto const& argument : entry.args) {
        if (!fits_desktop_entry(argument))
            return core::error("launch argument can't be written to a desktop entry: " +
                               core::utf8_lossy(argument));
        exec += ' ' + exec_argument(argument);
    }
    // The key file escapes every string value (readers undo that before the Exec quoting: a
    // backslash inside a quoted argument ends up written four times).
    glib::KeyFile const file(g_key_file_new());
    constexpr char const* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE,
                          G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NAME, entry.name.c_str());
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
    g_key_file_set_boolean(file.get(), group, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    glib::String const data(g_key_file_to_data(file.get(), &length, nullptr));
    return std::string(data.get(), length);
}

LoginArtefact launch_agent_artefact(FolderSource home, std::string_view name) {
    auto folder = [home = std::move(home)]() -> core::Result<fs::path> {
        return LG_TRY(home()) / "Library" / "LaunchAgents";
    };
    return {LoginArtefact::Form::LaunchAgent, std::move(folder), std::string(name) + ".plist"};
}

LoginArtefact desktop_entry_artefact(FolderSource autostart_dir, std::string_view id) {
    return {LoginArtefact::Form::DesktopEntry, std::move(autostart_dir), std::string(id) + ".desktop"};
}

core::Result<void> enable_login_entry(LoginEntry const& entry, LoginArtefact const& artefact) {
    struct stat st {};
    if (stat(entry.program.c_str(), &st) != 0)
        return core::error("app path doesn't exist: " + shown(entry.program));
    auto const folder = LG_TRY(artefact.folder());
    // Rendered before anything is created: a path the format cannot carry leaves no trace.
    auto const content = LG_TRY(render(entry, artefact.form));
    LG_TRY(make_folder(folder, artefact.form));
    // A failed write leaves the earlier entry whole rather than cut short.
    return core::write_atomically(folder / artefact.file_name, content);
}

core::Result<void> disable_login_entry(LoginArtefact const& artefact) {
    auto const file = LG_TRY(artefact.folder()) / artefact.file_name;
    if (unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return core::error(os_error(errno));
    return {};
}

core::Result<bool> login_entry_exists(LoginArtefact const& artefact) {
    auto const file = LG_TRY(artefact.folder()) / artefact.file_name;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return core::error(os_error(errno));
}

core::Result<fs::path> running_executable() {
    std::error_code ec;
    auto path = fs::canonical("/proc/self/exe", ec);
    if (ec)
        return core::error("cannot resolve the running executable: " + ec.message());
    // Started through the small launcher (beside it in the build tree, in bin/ once installed):
    // that is the program entries should name.
    if (path.filename() == "lark-gate-app")
        for (auto const& launcher : {path.parent_path() / "lark-gate",
                                     path.parent_path() / LARK_GATE_LAUNCHER_FROM_APP / "lark-gate"}) {
            auto found = fs::canonical(launcher, ec);
            if (!ec && access(found.c_str(), X_OK) == 0)
                return found;
        }
    return path;
}

core::Result<void> AutostartFacility::initialize(app::Application& application) {
    if (m_settings.launcher != Launcher::LaunchAgent)
        return core::error("only the launch agent launcher is supported");
    auto const& identity = application.context().identity;
    m_entry = {identity.product_name, LG_TRY(running_executable()), m_settings.args};
    // On an XDG desktop the autostart entry takes the launch agent's place. It is named by the
    // application id, as desktop entries are, so session settings tools match it to the program.
    m_artefact = desktop_entry_artefact(core::autostart_dir, identity.identifier);
    return {};
}

void AutostartFacility::register_commands(app::Commands& commands) {
    // The bodies get copies: nothing here changes after start, and nothing locks.
    commands.add("autostart_enable", app::On::Workers,
                 [entry = m_entry, artefact = m_artefact](bridge::Call const&, bridge::Args const&) {
                     return enable_login_entry(entry, artefact);
                 });
    commands.add("autostart_disable", app::On::Workers,
                 [artefact = m_artefact](bridge::Call const&, bridge::Args const&) {
                     return disable_login_entry(artefact);
                 });
    commands.add("autostart_is_enabled", app::On::Workers,
                 [artefact = m_artefact](bridge::Call const&, bridge::Args const&) {
                     return login_entry_exists(artefact);
                 });
}

} // namespace services
