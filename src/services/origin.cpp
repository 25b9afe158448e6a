/*
 * Indexes the user's launchable desktop entries under four kinds of key: resolved program path,
 * program file name, lowercased StartupWMClass, and lowercased desktop-id stem plus its last
 * dotted part. Each key maps to a position in `m_apps`. find_origin walks the sender's process
 * chain first, trying each process's Flatpak sandbox and then the index. Only then does it try the
 * focused or drag-source window, by sandbox, by process, then by class. A chain match is Sure and
 * a window match Likely. sway_focused fetches sway's tree over IPC for the window step, and
 * to_json and describe render the resulting Origin.
 */
#include "services/origin.h"

#include "core/files.h"
#include "glib/ptr.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <system_error>

namespace services {
namespace {

// Works byte by byte through unsigned char, so bytes above 127 never reach std::tolower as
// negative values. Only ASCII letters change; multibyte UTF-8 passes through untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Resolves symlinks and dot segments as far as the path exists. On any filesystem error it returns
// the text unchanged, so index keys and lookups are built the same way.
std::string canonical(std::string const& path) {
    std::error_code ec;
    auto const real = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : real.string();
}

// Keeps the text after the last slash, or all of it when there is none: "/usr/bin/editor" gives
// "editor", and "editor" stays "editor".
std::string file_name(std::string_view path) {
    auto const slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The one application all the keys lead to; none when they lead to different ones.
AppIndex::App const* only(std::vector<AppIndex::App> const& apps,
                          std::multimap<std::string, std::size_t> const& map, std::string const& key) {
    // Entries with equal ids count as one match, so the same entry reached under one key twice
    // still wins. An absent key returns nullptr.
    auto [begin, end] = map.equal_range(key);
    AppIndex::App const* found = nullptr;
    for (auto it = begin; it != end; ++it) {
        auto const* app = &apps[it->second];
        if (found && found->id != app->id)
            return nullptr;
        found = app;
    }
    return found;
}

} // namespace

// Skips infos that are not desktop entries or should not be shown, entries missing an id or name,
// and the program's own entry. A missing Exec or StartupWMClass becomes an empty string, which add
// treats as absent.
AppIndex AppIndex::installed(std::string_view own_id) {
    AppIndex index;
    g_autolist(GAppInfo) all = g_app_info_get_all();
    for (GList* l = all; l; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info))
            continue;
        char const* id = g_app_info_get_id(info);
        char const* name = g_app_info_get_name(info);
        if (!id || !name || own_id == id)
            continue;
        char const* executable = g_app_info_get_executable(info);
        char const* wm_class = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info));
        index.add({id, name}, executable ? executable : "", wm_class ? wm_class : "");
    }
    return index;
}

void AppIndex::add(App app, std::string const& executable, std::string const& wm_class) {
    // The position the app will have once pushed at the end; every key below records it before the
    // push.
    auto const at = m_apps.size();
    // ".desktop" is 8 bytes: "org.example.Viewer.desktop" gives the stem "org.example.Viewer",
    // keyed as "org.example.viewer" and as "viewer".
    std::string id_stem = app.id.ends_with(".desktop") ? app.id.substr(0, app.id.size() - 8) : app.id;
    m_by_id.emplace(lower(id_stem), at);
    // Reverse-DNS ids: their last part is what many toolkits use as the class.
    if (auto const dot = id_stem.rfind('.'); dot != std::string::npos)
        m_by_id.emplace(lower(id_stem.substr(dot + 1)), at);
    if (!wm_class.empty())
        m_by_class.emplace(lower(wm_class), at);
    if (!executable.empty()) {
        std::string path = executable;
        // A bare program name is looked up on PATH. If it is not found, no path key is added, but
        // the file-name key below still is.
        if (path.front() != '/') {
            glib::String const found(g_find_program_in_path(executable.c_str()));
            path = found ? found.get() : "";
        }
        if (!path.empty())
            m_by_path.emplace(canonical(path), at);
        // Taken from Exec as written, not from the resolved path, and not lowercased: it is
        // compared with the process name exactly.
        m_by_name.emplace(file_name(executable), at);
    }
    m_apps.push_back(std::move(app));
}

AppIndex::App const* AppIndex::by_process(instance::ProcessInfo const& process) const {
    if (!process.exe.empty()) {
        if (auto const* app = only(m_apps, m_by_path, canonical(process.exe)))
            return app;
        // The path is known but maps to several distinct entries, so the lookup gives up here
        // rather than guessing by name.
        if (m_by_path.contains(canonical(process.exe)))
            return nullptr; // several applications run that program: not told apart
    }
    // A script (its executable is the interpreter) or another user's process: by its name, which
    // the kernel cuts at 15 bytes.
    if (process.name.empty())
        return nullptr;
    if (auto const* app = only(m_apps, m_by_name, process.name))
        return app;
    // A 15-byte name may be a cut one. The first index key that starts with it decides, and only()
    // must still find a single entry under that full key. For example, "gnome-text-edit" reaches
    // the key "gnome-text-editor".
    if (process.name.size() == 15)
        for (auto const& [name, at] : m_by_name)
            if (name.starts_with(process.name))
                return only(m_apps, m_by_name, name);
    return nullptr;
}

AppIndex::App const* AppIndex::by_app_id(std::string_view app_id) const {
    if (app_id.empty())
        return nullptr;
    // A linear, case-sensitive scan for exactly "<app_id>.desktop": "org.example.Viewer" (18
    // bytes) matches only a 26-byte id with that prefix and suffix.
    auto const it = std::ranges::find_if(m_apps, [&](App const& app) {
        return app.id.size() == app_id.size() + 8 && app.id.starts_with(app_id) &&
               app.id.ends_with(".desktop");
    });
    return it == m_apps.end() ? nullptr : &*it;
}

std::optional<std::string> flatpak_app(std::filesystem::path const& proc, int pid, std::string* problem) {
    // The sandbox's own root seen from outside: <proc>/<pid>/root/.flatpak-info.
    auto const info = proc / std::to_string(pid) / "root" / ".flatpak-info";
    // Records why in `problem` and yields nullopt, so every broken-file case returns through here.
    auto const say = [&](std::string why) {
        if (problem)
            *problem = fmt::format("the sandbox of process {} {}", pid, why);
        return std::nullopt;
    };
    std::error_code ec;
    // symlink_status does not follow a final link, so a link is reported as a link. A missing
    // file, or any error reading its status, means no sandbox, and nothing is written to
    // `problem`.
    auto const status = std::filesystem::symlink_status(info, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    // Flatpak mounts a plain file there; a link would be followed from outside the sandbox.
    if (status.type() != std::filesystem::file_type::regular)
        return say("has a .flatpak-info that is no plain file");
    constexpr std::size_t max_info = 64 * 1024;
    // Reads at most 64 KiB, so a huge file cannot take memory.
    auto text = core::read_bounded(info, max_info);
    if (!text)
        return say("has an unreadable .flatpak-info: " + text.error());
    glib::KeyFile const keys(g_key_file_new());
    if (!g_key_file_load_from_data(keys.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr))
        return say("has a .flatpak-info that is no key file");
    glib::String const name(g_key_file_get_string(keys.get(), "Application", "name", nullptr));
    // The name must exist and be a valid application id before it is used to find a desktop entry.
    if (!name || !g_application_id_is_valid(name.get()))
        return say("names no valid application in its .flatpak-info");
    return std::string(name.get());
}

AppIndex::App const* AppIndex::by_class(std::string_view cls) const {
    if (cls.empty())
        return nullptr;
    // Both lookups use the lowercased class, so "Viewer" matches StartupWMClass "viewer" first,
    // and failing that the id key "viewer".
    auto const key = lower(cls);
    if (auto const* app = only(m_apps, m_by_class, key))
        return app;
    return only(m_apps, m_by_id, key);
}

routing::Origin find_origin(AppIndex const& apps, SourceFacts const& facts, std::filesystem::path const& proc,
                            DebugLog const& debug) {
    routing::Origin origin;
    // Copied before any lookup, so even an unknown origin carries the held keys.
    origin.modifiers = facts.keys.bits;
    origin.modifiers_known = facts.keys.known;
    // Fills the shared `origin` and returns a copy of it; every match leaves through here.
    auto const found = [&](AppIndex::App const& app, std::string app_id, std::string how,
                           routing::Certainty c) {
        origin.desktop_id = app.id;
        origin.name = app.name;
        origin.app_id = std::move(app_id);
        origin.how = std::move(how);
        origin.certainty = c;
        return origin;
    };
    // A sandboxed application's processes run its own programs: its app id names its entry.
    auto const sandboxed = [&](int pid) -> std::pair<AppIndex::App const*, std::string> {
        std::string problem;
        auto const id = flatpak_app(proc, pid, &problem);
        if (!problem.empty())
            debug(problem);
        if (!id)
            return {nullptr, {}};
        if (auto const* app = apps.by_app_id(*id))
            return {app, *id};
        debug(fmt::format("the Flatpak application {} has no desktop entry here", *id));
        return {nullptr, {}};
    };
    // The chain is nearest first and the first hit returns. For each process, the Flatpak id is
    // tried before the index. The reported app id is either that Flatpak id or the process name.
    for (auto const& process : facts.chain) {
        if (auto const [app, id] = sandboxed(process.pid); app)
            return found(*app, id, "the application that opened the link", routing::Certainty::Sure);
        if (auto const* app = apps.by_process(process))
            return found(*app, process.name, "the application that opened the link",
                         routing::Certainty::Sure);
    }
    if (!facts.chain.empty())
        debug("no process above the sender is an installed application");
    if (!facts.window) {
        debug("no window to ask: " + facts.window_problem);
        return origin;
    }
    auto const& window = *facts.window;
    // A focused window that belongs to this very process is not treated as a source, so the origin
    // stays unknown.
    if (window.pid > 0 && window.pid == int(getpid())) {
        debug("a Lark Gate window had the focus");
        return origin;
    }
    // A pid of 0 means unknown, as sway_focused_in reports it; such windows skip straight to the
    // class lookup below.
    if (window.pid > 0) {
        if (auto const [app, id] = sandboxed(window.pid); app)
            return found(*app, id, window.how, routing::Certainty::Likely);
        std::string problem;
        if (auto process = instance::read_process(proc, window.pid, nullptr, &problem)) {
            if (auto const* app = apps.by_process(*process))
                return found(*app, window.class_name.empty() ? process->name : window.class_name, window.how,
                             routing::Certainty::Likely);
        } else {
            debug(fmt::format("the process {} of {} cannot be read: {}", window.pid, window.how, problem));
        }
    }
    // Class first, then instance. by_class returns nothing for an empty one, so a missing value
    // just falls through.
    for (auto const& cls : {window.class_name, window.instance})
        if (auto const* app = apps.by_class(cls))
            return found(*app, cls, window.how, routing::Certainty::Likely);
    debug(fmt::format("{} (class \"{}\", pid {}) is no installed application", window.how, window.class_name,
                      window.pid));
    return origin;
}

std::optional<platform::WindowOwner> sway_focused_in(std::string_view tree, std::string* problem) {
    // Parses without exceptions: bad JSON gives a discarded value instead of throwing.
    auto const root = bridge::json::parse(tree, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        if (problem)
            *problem = "sway's tree is not JSON";
        return std::nullopt;
    }
    // Depth first, without recursion: a deep tree costs memory, not the stack.
    std::vector<bridge::json const*> todo{&root};
    while (!todo.empty()) {
        auto const* node = todo.back();
        todo.pop_back();
        if (!node->is_object())
            continue;
        // The first focused node popped wins. Children are pushed in order, so the last child of a
        // node is searched first.
        if (auto f = node->find("focused"); f != node->end() && f->is_boolean() && f->get<bool>()) {
            platform::WindowOwner owner;
            owner.how = "the focused window";
            // The Wayland app_id is read first, and an X11 class from window_properties then
            // replaces it.
            if (auto a = node->find("app_id"); a != node->end() && a->is_string())
                owner.class_name = a->get<std::string>();
            if (auto w = node->find("window_properties"); w != node->end() && w->is_object()) {
                if (auto c = w->find("class"); c != w->end() && c->is_string())
                    owner.class_name = c->get<std::string>();
                if (auto i = w->find("instance"); i != w->end() && i->is_string())
                    owner.instance = i->get<std::string>();
            }
            if (auto p = node->find("pid"); p != node->end() && p->is_number_integer()) {
                auto const pid = p->get<long long>();
                // Only pids from 1 to 4194303 are kept; anything else, including negative values,
                // becomes 0, meaning unknown.
                owner.pid = pid > 0 && pid < (1LL << 22) ? int(pid) : 0;
            }
            // A focused node with no class, instance or pid ends the search with nullopt instead
            // of looking further.
            if (owner.class_name.empty() && owner.instance.empty() && owner.pid == 0) {
                if (problem)
                    *problem = "the focused node is no application's window";
                return std::nullopt;
            }
            return owner;
        }
        for (auto const* key : {"nodes", "floating_nodes"})
            if (auto n = node->find(key); n != node->end() && n->is_array())
                for (auto const& child : *n)
                    todo.push_back(&child);
    }
    if (problem)
        *problem = "sway names no focused window";
    return std::nullopt;
}

std::optional<platform::WindowOwner> sway_focused(std::string const& socket_path, std::string* problem) {
    auto const fail = [&](std::string why) -> std::optional<platform::WindowOwner> {
        if (problem)
            *problem = std::move(why);
        return std::nullopt;
    };
    sockaddr_un address{};
    // The path plus its terminating NUL must fit in sun_path; the memcpy below copies size + 1
    // bytes for that NUL.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path)
        return fail("no sway socket");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("no socket");
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // A compositor that does not answer at once is not waited for: the link matters more.
    timeval const wait{0, 250'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("cannot reach sway at " + socket_path);
    // "i3-ipc", payload length, type (4: GET_TREE), both 32-bit in the host's order.
    char request[14] = {'i', '3', '-', 'i', 'p', 'c'};
    // A 14-byte header: 6 magic bytes, then a zero payload length, then the message type, with no
    // payload.
    std::uint32_t const length = 0, type = 4;
    std::memcpy(request + 6, &length, 4);
    std::memcpy(request + 10, &type, 4);
    if (write(fd, request, sizeof request) != ssize_t(sizeof request))
        return fail("cannot ask sway");
    // Loops over short reads. End of stream, an error or a timeout returns false.
    auto const read_all = [fd](char* into, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            ssize_t const n = read(fd, into + got, size - got);
            if (n <= 0)
                return false;
            got += std::size_t(n);
        }
        return true;
    };
    char header[14];
    // The reply header has the same layout; only the magic and the payload length are used.
    if (!read_all(header, sizeof header) || std::memcmp(header, "i3-ipc", 6) != 0)
        return fail("sway did not answer");
    std::uint32_t size = 0;
    std::memcpy(&size, header + 6, 4);
    // Caps the allocation at 64 MiB (67108864 bytes) before the string is sized from an untrusted
    // length.
    if (size > 64u << 20)
        return fail("sway's tree is larger than 64 MiB");
    std::string tree(size, '\0');
    if (!read_all(tree.data(), size))
        return fail("sway's answer ended early");
    return sway_focused_in(tree, problem);
}

bridge::json to_json(routing::Origin const& origin) {
    auto modifiers = bridge::json::array();
    // Lists the held keys in a fixed order: Shift, Ctrl, Alt, Super.
    for (auto [bit, name] :
         {std::pair{routing::Modifier::Shift, "Shift"}, std::pair{routing::Modifier::Ctrl, "Ctrl"},
          std::pair{routing::Modifier::Alt, "Alt"}, std::pair{routing::Modifier::Super, "Super"}})
        if (origin.holds(bit))
            modifiers.push_back(name);
    // Any certainty other than Sure or Likely is written as "unknown".
    char const* certainty = origin.certainty == routing::Certainty::Sure     ? "sure"
                            : origin.certainty == routing::Certainty::Likely ? "likely"
                                                                             : "unknown";
    return bridge::json::object({{"desktopId", origin.desktop_id},
                                 {"name", origin.name},
                                 {"appId", origin.app_id},
                                 {"how", origin.how},
                                 {"certainty", certainty},
                                 {"modifiers", modifiers},
                                 {"modifiersKnown", origin.modifiers_known},
                                 {"said", describe(origin)}});
}

std::string describe(routing::Origin const& origin) {
    std::string text = origin.known() ? fmt::format("from {} ({})", origin.name, origin.how)
                                      : std::string("from an unknown application");
    // When the held keys were not known, no key clause is added: only "from Editor (the focused
    // window)".
    if (!origin.modifiers_known)
        return text;
    std::vector<std::string> held;
    for (auto [bit, name] :
         {std::pair{routing::Modifier::Shift, "Shift"}, std::pair{routing::Modifier::Ctrl, "Ctrl"},
          std::pair{routing::Modifier::Alt, "Alt"}, std::pair{routing::Modifier::Super, "Super"}})
        if (origin.holds(bit))
            held.emplace_back(name);
    // For example, held Shift and Ctrl gives ", holding Shift+Ctrl"; nothing held gives ", no keys
    // held".
    return text + (held.empty() ? ", no keys held" : ", holding " + fmt::format("{}", fmt::join(held, "+")));
}

} // namespace services
