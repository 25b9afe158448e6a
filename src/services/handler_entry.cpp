#include "services/handler_entry.h"

#include "core/files.h"
#include "core/paths.h"
#include "glib/ptr.h"
#include "services/autostart.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <ranges>
#include <vector>

namespace services {
namespace {

std::string error_text(glib::Error const& e, std::string_view what) {
    return fmt::format("{}: {}", what, e ? e->message : "unknown error");
}

std::filesystem::path user_associations() {
    return std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
}

// The default for a type as the user's mimeapps.list says it now: the first listed entry that is
// installed. GIO's own answer is kept in memory and follows the file only once its monitor has run
// on the main loop, so after a write of ours (or another program's) it may still give the old
// default; it is asked only when the file pins none.
std::optional<std::string> default_for(char const* type) {
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, user_associations().c_str(), G_KEY_FILE_NONE, nullptr)) {
        g_auto(GStrv) ids = g_key_file_get_string_list(kf, "Default Applications", type, nullptr, nullptr);
        for (char** id = ids; id && *id; ++id) {
            if (!**id)
                continue;
            g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(*id);
            if (info)
                return std::string(*id);
        }
    }
    g_autoptr(GAppInfo) info = g_app_info_get_default_for_type(type, FALSE);
    if (!info || !g_app_info_get_id(info))
        return std::nullopt;
    return std::string(g_app_info_get_id(info));
}

// The groups of mimeapps.list that GIO changes when it makes an application the default.
constexpr char const* association_groups[] = {"Default Applications", "Added Associations",
                                              "Removed Associations"};

// What the user's mimeapps.list said about the link types before Lark Gate took them over: whether
// the file was there, and each type's raw value per group (none: no such key).
struct Associations {
    bool existed{false};
    std::map<std::string, std::map<std::string, std::string>> values; // type -> group -> value
};

// Only what this program wrote: a file that does not parse is as good as none.
struct Memory {
    std::optional<std::string> http, https;
    std::optional<Associations> before;
};

Memory read_memory(std::filesystem::path const& file) {
    Memory m;
    auto bytes = core::read_bounded(file, 64 * 1024);
    if (!bytes)
        return m;
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (!j.is_object())
        return m;
    auto get = [&](char const* key) -> std::optional<std::string> {
        if (auto it = j.find(key);
            it != j.end() && it->is_string() && !it->get_ref<std::string const&>().empty())
            return it->get<std::string>();
        return std::nullopt;
    };
    m.http = get("http");
    m.https = get("https");
    if (auto it = j.find("mimeapps"); it != j.end() && it->is_object()) {
        Associations a;
        a.existed = it->value("existed", true);
        if (auto v = it->find("values"); v != it->end() && v->is_object())
            for (auto const& [type, groups] : v->items())
                if (groups.is_object())
                    for (auto const& [group, value] : groups.items())
                        if (value.is_string())
                            a.values[type][group] = value.get<std::string>();
        m.before = std::move(a);
    }
    return m;
}

core::Result<void> write_memory(std::filesystem::path const& file, Memory const& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["http"] = m.http ? nlohmann::ordered_json(*m.http) : nullptr;
    j["https"] = m.https ? nlohmann::ordered_json(*m.https) : nullptr;
    if (m.before) {
        nlohmann::ordered_json values = nlohmann::ordered_json::object();
        for (auto const& [type, groups] : m.before->values)
            for (auto const& [group, value] : groups)
                values[type][group] = value;
        j["mimeapps"] = {{"existed", m.before->existed}, {"values", std::move(values)}};
    }
    LG_TRY(core::ensure_dir(file.parent_path()));
    return core::write_atomically(file, j.dump(2));
}

// Null when the file is missing or does not parse.
GKeyFile* load_associations(std::filesystem::path const& file) {
    GKeyFile* kf = g_key_file_new();
    if (!g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
        g_key_file_free(kf);
        return nullptr;
    }
    return kf;
}

// Records one link type's entries (and, on a first take-over, whether the file was there).
void remember_associations(Associations& into, std::filesystem::path const& file, char const* type) {
    auto& values = into.values[type];
    values.clear();
    g_autoptr(GKeyFile) kf = load_associations(file);
    if (!kf)
        return;
    for (auto const* group : association_groups)
        if (glib::String v{g_key_file_get_value(kf, group, type, nullptr)})
            values[group] = v.get();
}

// Puts one link type's entries back as they were; a file that was not there and now holds nothing
// goes again.
core::Result<void> restore_associations(Associations const& before, std::filesystem::path const& file,
                                        std::vector<char const*> const& types) {
    g_autoptr(GKeyFile) kf = load_associations(file);
    if (!kf)
        return {};
    for (auto const* type : types) {
        auto const kept = before.values.find(type);
        for (auto const* group : association_groups) {
            std::optional<std::string> value;
            if (kept != before.values.end())
                if (auto v = kept->second.find(group); v != kept->second.end())
                    value = v->second;
            if (value)
                g_key_file_set_value(kf, group, type, value->c_str());
            else if (g_key_file_has_group(kf, group))
                g_key_file_remove_key(kf, group, type, nullptr);
        }
    }
    bool empty = true;
    g_auto(GStrv) groups = g_key_file_get_groups(kf, nullptr);
    for (char** group = groups; *group && empty; ++group) {
        g_auto(GStrv) keys = g_key_file_get_keys(kf, *group, nullptr, nullptr);
        empty = !keys || !*keys;
    }
    if (empty && !before.existed) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec)
            return core::error(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
        return {};
    }
    gsize length = 0;
    glib::String const data(g_key_file_to_data(kf, &length, nullptr));
    return core::write_atomically(file, std::string_view(data.get(), length));
}

core::Result<bool> write_if_changed(std::filesystem::path const& file, std::string_view bytes) {
    if (auto existing = core::read_bounded(file, 4 * 1024 * 1024); existing && *existing == bytes)
        return false;
    LG_TRY(core::ensure_dir(file.parent_path()));
    LG_TRY(core::write_atomically(file, bytes));
    return true;
}

} // namespace

std::string desktop_id(std::string const& identifier) {
    return identifier + ".desktop";
}

core::Result<std::string> desktop_entry_text(std::string const& identifier, std::string const& name,
                                             std::filesystem::path const& program) {
    auto const& path = program.native();
    // The format forbids "=" in the program's path, even quoted.
    if (!services::fits_desktop_entry(path) || path.find('=') != std::string::npos)
        return core::error("the program's path can't be written to a desktop entry: " + path);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    constexpr char const* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_NAME, name.c_str());
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_COMMENT,
                          "Opens each link in the application your rules choose");
    auto const exec = services::desktop_exec_argument(path) + " %U";
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_ICON, identifier.c_str());
    g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_STARTUP_NOTIFY, FALSE);
    char const* categories[] = {"Network", "WebBrowser"};
    g_key_file_set_string_list(kf, group, G_KEY_FILE_DESKTOP_KEY_CATEGORIES, categories, 2);
    g_key_file_set_string_list(kf, group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, link_types, 2);
    gsize length = 0;
    glib::String const data(g_key_file_to_data(kf, &length, nullptr));
    return std::string(data.get(), length);
}

core::Result<bool> install_desktop_entry(std::filesystem::path const& applications,
                                         std::filesystem::path const& icons, std::string const& identifier,
                                         std::string const& entry_text,
                                         std::vector<IconFile> const& icon_files) {
    for (auto const& icon : icon_files) {
        auto const file =
            icons / "hicolor" / fmt::format("{0}x{0}", icon.size) / "apps" / (identifier + ".png");
        LG_TRY(write_if_changed(
            file, std::string_view(reinterpret_cast<char const*>(icon.png.data()), icon.png.size())));
    }
    return write_if_changed(applications / desktop_id(identifier), entry_text);
}

namespace {

// The program an entry's Exec runs, as its first word says; empty when it cannot be read.
std::string exec_program(GKeyFile* kf) {
    g_autofree char* exec =
        g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    g_auto(GStrv) argv = nullptr;
    if (!exec || !g_shell_parse_argv(exec, nullptr, &argv, nullptr) || !argv[0])
        return {};
    return argv[0];
}

std::optional<std::filesystem::path> found_on(std::string const& name, std::string_view search_path) {
    std::error_code ec;
    if (name.find('/') != std::string::npos) {
        auto found = std::filesystem::canonical(name, ec);
        return ec ? std::nullopt : std::optional(found);
    }
    for (auto const part : std::views::split(search_path, ':')) {
        std::string_view const dir(part.begin(), part.end());
        if (dir.empty())
            continue; // an empty element would mean the working folder: not where a package puts programs
        auto const candidate = std::filesystem::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            if (auto found = std::filesystem::canonical(candidate, ec); !ec)
                return found;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> system_entry_for(std::string const& identifier,
                                                      std::filesystem::path const& program,
                                                      std::vector<std::filesystem::path> const& data_dirs,
                                                      std::string_view search_path) {
    for (auto const& dir : data_dirs) {
        auto const file = dir / "applications" / desktop_id(identifier);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec))
            continue;
        g_autoptr(GKeyFile) kf = g_key_file_new();
        if (!g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr))
            return std::nullopt;
        auto const runs = found_on(exec_program(kf), search_path);
        if (runs && *runs == program)
            return file;
        return std::nullopt; // the entry GIO takes is another program's
    }
    return std::nullopt;
}

core::Result<bool> remove_written_entry(std::filesystem::path const& applications,
                                        std::filesystem::path const& icons, std::string const& identifier,
                                        std::string const& name) {
    auto const file = applications / desktop_id(identifier);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return false;
    auto const text = core::read_bounded(file, 1024 * 1024);
    if (!text)
        return core::error(text.error());
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (!g_key_file_load_from_data(kf, text->data(), text->size(), G_KEY_FILE_NONE, nullptr))
        return false;
    auto const program = exec_program(kf);
    if (program.empty())
        return false;
    auto const ours = desktop_entry_text(identifier, name, program);
    if (!ours || *ours != *text)
        return false;
    if (!std::filesystem::remove(file, ec) && ec)
        return core::error(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
    // The icons it wrote beside it; the theme's folders stay.
    for (auto const& size : std::filesystem::directory_iterator(icons / "hicolor", ec)) {
        std::error_code ignored;
        std::filesystem::remove(size.path() / "apps" / (identifier + ".png"), ignored);
    }
    return true;
}

nlohmann::ordered_json to_json(Status const& s) {
    auto name_of = [](std::optional<std::string> const& id) -> nlohmann::ordered_json {
        if (!id)
            return nullptr;
        g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(id->c_str());
        if (!info)
            return nullptr;
        return g_app_info_get_name(G_APP_INFO(info));
    };
    auto id_of = [](std::optional<std::string> const& id) -> nlohmann::ordered_json {
        return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["isDefault"] = s.is_default;
    j["previous"] = {{"http", id_of(s.previous_http)}, {"https", id_of(s.previous_https)}};
    j["previousNames"] = {{"http", name_of(s.previous_http)}, {"https", name_of(s.previous_https)}};
    return j;
}

Status DefaultHandler::status() const {
    auto const self = desktop_id(m_identifier);
    Status s;
    s.is_default = default_for(link_types[0]) == self && default_for(link_types[1]) == self;
    auto memory = read_memory(m_memory);
    // Before the switch is first used, "previous" is simply what the desktop uses now.
    auto current_or = [&](std::optional<std::string> kept, char const* type) {
        if (kept)
            return kept;
        auto now = default_for(type);
        return now == self ? std::nullopt : now;
    };
    s.previous_http = current_or(memory.http, link_types[0]);
    s.previous_https = current_or(memory.https, link_types[1]);
    return s;
}

void DefaultHandler::set_default(bool enabled, std::function<void(core::Result<Status>)> done) {
    asio::post(m_sequence, [this, enabled, done = std::move(done)] { done(apply(enabled)); });
}

core::Result<Status> DefaultHandler::apply(bool enabled) {
    auto const self_id = desktop_id(m_identifier);
    // GIO rewrites the whole file from what it could read: one it cannot read would lose the
    // user's other choices.
    auto const mimeapps = user_associations();
    std::error_code ec;
    if (std::filesystem::exists(mimeapps, ec))
        if (auto read = core::read_bounded(mimeapps, 16 * 1024 * 1024); !read)
            return core::error(
                fmt::format("{} cannot be read ({}); it was left as it is", mimeapps.string(), read.error()));
    auto memory = read_memory(m_memory);
    if (enabled) {
        g_autoptr(GDesktopAppInfo) self = g_desktop_app_info_new(self_id.c_str());
        if (!self)
            return core::error(fmt::format("Lark Gate's desktop entry {} is not installed", self_id));
        // Kept before anything changes, so a failure half way still knows what to give back.
        // A type already ours keeps what was recorded when it was taken over.
        bool const taken =
            std::ranges::any_of(link_types, [&](char const* t) { return default_for(t) == self_id; });
        if (!taken || !memory.before) {
            std::error_code exists_ec;
            memory.before = Associations{std::filesystem::exists(mimeapps, exists_ec), {}};
        }
        for (auto [type, slot] :
             {std::pair{link_types[0], &memory.http}, std::pair{link_types[1], &memory.https}})
            if (auto now = default_for(type); now != self_id) {
                if (now)
                    *slot = now;
                remember_associations(*memory.before, mimeapps, type);
            }
        LG_TRY(write_memory(m_memory, memory));
        for (auto const* type : link_types) {
            glib::Error e;
            if (!g_app_info_set_as_default_for_type(G_APP_INFO(self), type, glib::out(e)))
                return core::error(
                    error_text(e, fmt::format("cannot make Lark Gate the default for {}", type)));
        }
        return status();
    }
    std::vector<char const*> given_back;
    for (auto [type, kept] :
         {std::pair{link_types[0], memory.http}, std::pair{link_types[1], memory.https}}) {
        if (default_for(type) != self_id)
            continue; // the user chose another handler meanwhile: leave it
        if (memory.before) {
            // Back to what the file said: the default the user had pinned, or none (the desktop's
            // own choice, which is what was in effect then).
            auto const& values = memory.before->values[type];
            auto const pinned = values.find("Default Applications");
            kept.reset();
            if (pinned != values.end()) {
                g_auto(GStrv) ids = g_strsplit(pinned->second.c_str(), ";", -1);
                if (ids[0] && *ids[0])
                    kept = ids[0];
            }
        }
        g_autoptr(GDesktopAppInfo) previous = kept ? g_desktop_app_info_new(kept->c_str()) : nullptr;
        glib::Error e;
        if (previous) {
            if (!g_app_info_set_as_default_for_type(G_APP_INFO(previous), type, glib::out(e)))
                return core::error(error_text(e, fmt::format("cannot give {} back to {}", type, *kept)));
        } else {
            g_app_info_reset_type_associations(type);
        }
        given_back.push_back(type);
    }
    // GIO wrote the defaults (so its view is current); the rest of each entry goes back as it was.
    if (memory.before && !given_back.empty())
        LG_TRY(restore_associations(*memory.before, mimeapps, given_back));
    // With no default pinned, the desktop's own choice may fall on Lark Gate's entry itself (the
    // user's entries come first): off means off, so the handler it replaced, or another, is pinned.
    for (auto [type, kept] :
         {std::pair{link_types[0], memory.http}, std::pair{link_types[1], memory.https}}) {
        if (std::ranges::find(given_back, type) == given_back.end() || default_for(type) != self_id)
            continue;
        glib::Object<GAppInfo> other;
        if (kept && *kept != self_id)
            if (GDesktopAppInfo* info = g_desktop_app_info_new(kept->c_str()))
                other = glib::adopt(G_APP_INFO(info));
        for (auto* listing : {&g_app_info_get_recommended_for_type, &g_app_info_get_all_for_type}) {
            if (other)
                break;
            g_autolist(GAppInfo) list = listing(type);
            for (GList* l = list; l && !other; l = l->next)
                if (char const* id = g_app_info_get_id(G_APP_INFO(l->data)); id && self_id != id)
                    other = glib::ref(G_APP_INFO(l->data));
        }
        glib::Error e;
        if (other && !g_app_info_set_as_default_for_type(other.get(), type, glib::out(e)))
            return core::error(error_text(e, fmt::format("cannot give {} back", type)));
    }
    return status();
}

} // namespace services
