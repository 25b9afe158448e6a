/*
 * Remembers each window's size, position and state flags by label, and puts them back when the
 * window is made again. The table is loaded from a JSON file in the configuration folder at
 * start-up. Move reports, close requests and saves keep it current, and it is written back at exit
 * or on command. restore applies a saved record when one exists, and otherwise records the
 * window's current state so that later moves are tracked. Unreadable files are set aside whole
 * rather than partly trusted. m_restoring marks the moves that restore causes, and all of it runs
 * on the main thread.
 */
#include "services/window_state.h"

#include "bridge/args.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace services {
namespace {

using bridge::json;

// Two windows need a few hundred bytes; anything this large was not written by us.
constexpr std::size_t largest_file = 1 << 20;

// Accepts only JSON integers that fit T. Unsigned values are checked against the maximum and
// signed ones against both bounds in 64 bits. For a uint32_t field, 4294967296 exceeds the maximum
// and -1 falls below 0, so both give nullopt.
template <typename T> std::optional<T> integer(json const& v) {
    if (!v.is_number_integer())
        return std::nullopt;
    if (v.is_number_unsigned()) {
        auto const u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(u);
    }
    auto const i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(i);
}

// Every field must be present with the right type, and ok keeps any single failure through all ten
// lookups. Keys that are not looked up are ignored.
std::optional<WindowState> parse_record(json const& v) {
    if (!v.is_object())
        return std::nullopt;
    auto field = [&](char const* name) -> json const* {
        auto it = v.find(name);
        return it == v.end() ? nullptr : &*it;
    };
    WindowState s;
    bool ok = true;
    // T is deduced from the member, so width and height are checked as uint32_t and x, y, prev_x
    // and prev_y as int32_t.
    auto take_int = [&]<typename T>(char const* name, T& out) {
        auto const* f = field(name);
        auto const value = f ? integer<T>(*f) : std::nullopt;
        ok = ok && value;
        if (value)
            out = *value;
    };
    auto take_bool = [&](char const* name, bool& out) {
        auto const* f = field(name);
        ok = ok && f && f->is_boolean();
        if (f && f->is_boolean())
            out = f->get<bool>();
    };
    take_int("width", s.width);
    take_int("height", s.height);
    take_int("x", s.x);
    take_int("y", s.y);
    take_int("prev_x", s.prev_x);
    take_int("prev_y", s.prev_y);
    take_bool("maximized", s.maximized);
    take_bool("visible", s.visible);
    take_bool("decorated", s.decorated);
    take_bool("fullscreen", s.fullscreen);
    if (!ok)
        return std::nullopt;
    return s;
}

json to_json(WindowState const& s) {
    return json{{"width", s.width},
                {"height", s.height},
                {"x", s.x},
                {"y", s.y},
                {"prev_x", s.prev_x},
                {"prev_y", s.prev_y},
                {"maximized", s.maximized},
                {"visible", s.visible},
                {"decorated", s.decorated},
                {"fullscreen", s.fullscreen}};
}

// Half-open on both axes, with the far edges summed in 64 bits so that position plus size cannot
// overflow.
bool inside(platform::Monitor const& m, std::int64_t x, std::int64_t y) {
    return x >= m.position.x && x < std::int64_t{m.position.x} + m.size.width && y >= m.position.y &&
           y < std::int64_t{m.position.y} + m.size.height;
}

// Negative sizes from the platform are clamped to 0. prev_x and prev_y stay 0, because no move has
// been seen yet.
WindowState current_state(platform::Window& w) {
    auto const size = w.inner_size();
    auto const position = w.outer_position();
    WindowState s;
    s.width = static_cast<std::uint32_t>(std::max(size.width, 0));
    s.height = static_cast<std::uint32_t>(std::max(size.height, 0));
    s.x = position.x;
    s.y = position.y;
    s.maximized = w.is_maximized();
    s.visible = w.is_visible();
    s.decorated = w.is_decorated();
    s.fullscreen = w.is_fullscreen();
    return s;
}

} // namespace

std::optional<WindowStateTable> parse_window_states(std::string_view text) {
    // The parser keeps the last of two equal keys; a record must not name a field twice.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    // One key set per open object. Depth 2 is a record inside the top-level object, and only there
    // are repeated field names caught.
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!keys.empty())
                keys.pop_back();
            break;
        case json::parse_event_t::key:
            if (keys.size() == 2 && !keys.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        default:
            break;
        }
        return true;
    };
    // With exceptions off, malformed text yields a discarded value, which the object check below
    // rejects.
    auto doc = json::parse(text.begin(), text.end(), watch, false);
    if (duplicate || !doc.is_object())
        return std::nullopt;
    WindowStateTable table;
    for (auto const& [label, value] : doc.items()) {
        auto record = parse_record(value);
        if (!record)
            return std::nullopt;
        table[label] = *record;
    }
    return table;
}

std::string serialize_window_states(WindowStateTable const& table) {
    json doc = json::object();
    for (auto const& [label, state] : table)
        doc[label] = to_json(state);
    return doc.dump(2);
}

// For example, a monitor at 0,0 that is 1920×1080 and a window at x 1920 fail for every corner,
// since its left edge lies just past the monitor. At x 1900 the top-left corner is inside, and the
// window touches.
bool touches_any_monitor(WindowState const& s, std::span<platform::Monitor const> monitors) {
    std::int64_t const left = s.x, top = s.y;
    std::int64_t const right = left + s.width, bottom = top + s.height;
    for (auto const& m : monitors)
        if (inside(m, left, top) || inside(m, right, top) || inside(m, left, bottom) ||
            inside(m, right, bottom))
            return true;
    return false;
}

core::Result<void> WindowStateFacility::initialize(app::Application& application) {
    m_app = &application;
    auto dir = core::app_config_dir(application.context().identity.identifier);
    // Without a configuration folder nothing is remembered, but the program still runs.
    if (dir)
        load(*dir / m_settings.filename);
    return {};
}

void WindowStateFacility::load(std::filesystem::path file) {
    m_file = std::move(file);
    WindowStateTable table;
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it is set aside like any unusable
    // file.
    bool const present = std::filesystem::exists(std::filesystem::symlink_status(m_file, ec));
    auto text = core::read_bounded(m_file, largest_file);
    // A read failure and a parse failure both leave the table empty. Only a file that was there is
    // set aside, with the read error or the parse reason.
    auto parsed = text ? parse_window_states(*text) : std::nullopt;
    if (parsed)
        table = std::move(*parsed);
    else if (present)
        core::set_aside_unusable(m_file, text ? "not a table of window states" : text.error());
    m_table = std::move(table);
}

std::optional<WindowState> WindowStateFacility::state(std::string const& label) const {
    auto it = m_table.find(label);
    if (it == m_table.end())
        return std::nullopt;
    return it->second;
}

void WindowStateFacility::keep_out(std::string const& label) {
    m_kept_out.insert(label);
    m_table.erase(label);
}

// The guard saves the outer m_restoring, sets it, and puts it back on every return, the early one
// included, so nested restores leave it set until the outermost ends.
void WindowStateFacility::restore(platform::Window& w, std::span<platform::Monitor const> monitors,
                                  std::uint32_t flags) {
    assert(m_thread.current());
    // Restores may nest (a window shown here can make another); the outer one is still restoring.
    struct Restoring {
        bool& flag;
        bool const outer = std::exchange(flag, true);
        ~Restoring() { flag = outer; }
    } const restoring{m_restoring};
    if (m_kept_out.contains(w.label()))
        return;
    bool show_after = true;
    auto it = m_table.find(w.label());
    // A record equal to the defaults counts as none, and the window's current state is taken
    // instead.
    if (it != m_table.end() && !it->second.empty()) {
        auto const& s = it->second;
        if (flags & StateDecorations)
            w.set_decorations(s.decorated);
        // When maximized, x and y hold where the maximized window was reported, and prev_x and
        // prev_y hold the place before it. The window goes back there, and only if a corner of the
        // saved rectangle still lies on a connected monitor.
        if ((flags & StatePosition) && touches_any_monitor(s, monitors))
            w.set_outer_position(s.maximized ? platform::Position{s.prev_x, s.prev_y}
                                             : platform::Position{s.x, s.y});
        if ((flags & StateSize) && s.width > 0 && s.height > 0)
            w.set_inner_size({static_cast<int>(std::min<std::uint32_t>(s.width, INT32_MAX)),
                              static_cast<int>(std::min<std::uint32_t>(s.height, INT32_MAX))});
        // Only ever maximizes; a record that is not maximized leaves the window as its creator
        // made it.
        if ((flags & StateMaximized) && s.maximized)
            w.set_maximized(true);
        if (flags & StateFullscreen)
            w.set_fullscreen(s.fullscreen);
        if (flags & StateVisible)
            show_after = s.visible;
    } else {
        // A label with no record gets one now, since record_move ignores labels missing from the
        // table.
        m_table[w.label()] = current_state(w);
    }
    // Never hides: a window its creator showed stays shown.
    if (show_after) {
        w.show();
        w.set_focus();
    }
}

// A repeated report of the same place is dropped, so it does not overwrite prev. For example,
// going from x 100 to 300 gives prev_x 100 and x 300, and a second report at 300 keeps prev_x at
// 100.
void WindowStateFacility::record_move(std::string const& label, platform::Position position) {
    auto it = m_table.find(label);
    if (it == m_table.end())
        return;
    auto& s = it->second;
    if (s.x == position.x && s.y == position.y)
        return;
    s.prev_x = s.x;
    s.prev_y = s.y;
    s.x = position.x;
    s.y = position.y;
}

void WindowStateFacility::update(platform::Window& w, std::uint32_t flags) {
    bool const maximized = w.is_maximized();
    bool const minimized = w.is_minimized();
    if (m_kept_out.contains(w.label()))
        return;
    // Creates a record for a label not yet in the table.
    auto& s = m_table[w.label()];
    if (flags & StateMaximized)
        s.maximized = maximized;
    if (flags & StateFullscreen)
        s.fullscreen = w.is_fullscreen();
    if (flags & StateDecorations)
        s.decorated = w.is_decorated();
    if (flags & StateVisible)
        s.visible = w.is_visible();
    // While maximized or minimized, the size and position are not the window's own, so the last
    // normal ones are kept.
    if (maximized || minimized)
        return;
    if (flags & StateSize) {
        auto const size = w.inner_size();
        // A zero or negative size reported by the platform is ignored, and the previous size
        // stays.
        if (size.width > 0 && size.height > 0) {
            s.width = static_cast<std::uint32_t>(size.width);
            s.height = static_cast<std::uint32_t>(size.height);
        }
    }
    if (flags & StatePosition) {
        auto const position = w.outer_position();
        s.x = position.x;
        s.y = position.y;
    }
}

core::Result<void> WindowStateFacility::save(app::Application* application, std::uint32_t flags) {
    if (application) {
        // Only labels already in the table whose windows are still open are refreshed. Closed
        // windows keep the state captured at their close request.
        for (auto const& [label, _] : m_table)
            if (auto* w = application->window(label))
                update(*w, flags);
    }
    if (m_file.empty())
        return core::error("the application configuration folder is unknown");
    auto const text = serialize_window_states(m_table);
    // The folder is created first, since it may not exist before the first save.
    LG_TRY(core::ensure_dir(m_file.parent_path()));
    return core::write_atomically(m_file, text);
}

void WindowStateFacility::on_window_created(app::Application& application, platform::Window& w) {
    // A window created hidden is kept out before restore, so restore returns at once and does not
    // show it.
    if (application.created_hidden(w.label()))
        keep_out(w.label());
    auto const monitors = application.platform().monitors();
    restore(w, monitors, m_settings.flags);
}

void WindowStateFacility::moved(platform::Window& w, platform::Position position) {
    assert(m_thread.current());
    // Moves caused by a restore are its own doing, and a minimized window has no real position.
    if (m_restoring || w.is_minimized())
        return;
    record_move(w.label(), position);
}

void WindowStateFacility::on_window_moved(app::Application&, platform::Window& w,
                                          platform::Position position) {
    moved(w, position);
}

void WindowStateFacility::on_window_close_requested(app::Application&, platform::Window& w) {
    // Captures the state while the window still exists; nothing is written until save.
    update(w, m_settings.flags);
}

void WindowStateFacility::on_exit(app::Application& application) {
    if (auto r = save(&application, m_settings.flags); !r)
        core::logging::debug("window-state", fmt::format("window state not saved: {}", r.error()));
}

void WindowStateFacility::register_commands(app::Commands& commands) {
    // Windows belong to the main thread, and so does the file they are saved to.
    commands.add("window_state_filename", app::On::Main,
                 [this](bridge::Call const&, bridge::Args const&) -> core::Result<std::string> {
                     return m_settings.filename;
                 });
    commands.add("window_state_restore", app::On::Main,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<void> {
                     auto const label = LG_TRY(args.required<std::string>("label"));
                     auto const flags = LG_TRY(args.optional<std::uint32_t>("flags"));
                     // m_app is null before initialize, and then the command reports that the
                     // window was not found.
                     auto* w = m_app ? m_app->window(label) : nullptr;
                     if (!w)
                         return core::error("window not found");
                     // Omitted flags fall back to the configured ones, as at creation.
                     restore(*w, m_app->platform().monitors(), flags.value_or(m_settings.flags));
                     return {};
                 });
    commands.add("window_state_save", app::On::Main,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<void> {
                     auto const flags = LG_TRY(args.optional<std::uint32_t>("flags"));
                     return save(m_app, flags.value_or(m_settings.flags));
                 });
}

} // namespace services
