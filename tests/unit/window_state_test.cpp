/*
 * Tests the window-state service: the monitor-overlap check that decides whether a saved position
 * is reused, the JSON file format and its strict parser, the load and save cycle that sets
 * unreadable files aside, the order of calls restore makes on a window, and move tracking. Helpers
 * build monitors and rectangles, and FakeWindow logs each change made to it as a string, so tests
 * can compare the exact sequence. Most facility tests write a file with serialize_window_states,
 * load it into a fresh WindowStateFacility, then drive restore, record_move, moved, update or
 * save. They check the result through state() or by rereading the file with parse_window_states.
 */
#include "services/window_state.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

using platform::Monitor;
using services::WindowState;
using services::WindowStateFacility;

namespace {

Monitor monitor(int x, int y, int w, int h) {
    Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    // The work area equals the full area, so no case here can tell the two apart.
    m.work_position = m.position;
    m.work_size = m.size;
    return m;
}

// Only geometry is set; the flags keep the WindowState defaults. The restore tests show those
// defaults as decorated, visible, not maximized and not full-screen, and equality checks against
// rect(...) rely on them.
WindowState rect(int x, int y, unsigned w, unsigned h) {
    WindowState s;
    s.x = x;
    s.y = y;
    s.width = w;
    s.height = h;
    return s;
}

void write(std::filesystem::path const& p, std::string const& text) {
    // Binary mode writes the bytes unchanged, which the broken-file test needs because it compares
    // the kept copy byte for byte.
    std::ofstream(p, std::ios::binary) << text;
}

// Records what the facility does to a window; geometry is whatever the test sets.
struct FakeWindow final : platform::Window {
    std::string name;
    // Only the calls that change a window are logged; the no-op overrides add nothing, so an empty
    // log means the window was not shown, hidden, moved, resized or restyled.
    std::vector<std::string> calls;
    // These defaults appear in expectations: a window with no saved record is recorded as 10,20 at
    // 100x100.
    platform::Position position{10, 20};
    platform::Size size{100, 100};
    bool visible{true}, maximized{false}, minimized{false}, decorated{true}, fullscreen{false};
    // Called from inside set_outer_position, as a window system that reports a move at once.
    std::function<void(platform::Position)> report_move;

    explicit FakeWindow(std::string label) : name(std::move(label)) {}
    std::string const& label() const override { return name; }
    void show() override {
        calls.push_back("show");
        visible = true;
    }
    void hide() override {
        calls.push_back("hide");
        visible = false;
    }
    bool is_visible() const override { return visible; }
    void set_focus() override { calls.push_back("focus"); }
    void set_content_protected(bool) override {}
    bool is_content_protected() const override { return false; }
    void set_skip_taskbar(bool) override {}
    void close() override {}
    void evaluate_script(std::string const&) override {}
    void start_dragging() override {}
    void toggle_maximize() override {}
    std::string title() const override { return name; }
    double scale_factor() const override { return 1; }
    // Inner and outer geometry are the same, so no frame offset enters any expected number.
    platform::Position inner_position() const override { return position; }
    platform::Position outer_position() const override { return position; }
    platform::Size inner_size() const override { return size; }
    platform::Size outer_size() const override { return size; }
    bool is_fullscreen() const override { return fullscreen; }
    bool is_maximized() const override { return maximized; }
    bool is_minimized() const override { return minimized; }
    bool is_focused() const override { return false; }
    bool is_decorated() const override { return decorated; }
    bool is_resizable() const override { return true; }
    bool is_maximizable() const override { return true; }
    bool is_minimizable() const override { return true; }
    bool is_closable() const override { return true; }
    bool is_enabled() const override { return true; }
    bool is_always_on_top() const override { return false; }
    platform::Theme theme() const override { return platform::Theme::Dark; }
    // No monitor is reported here; every test passes its monitor list to restore instead.
    std::optional<Monitor> current_monitor() const override { return std::nullopt; }
    void set_inner_size(platform::Size s) override {
        calls.push_back(fmt::format("size {}x{}", s.width, s.height));
        size = s;
    }
    // The position is stored before report_move runs, so a callback that reads the window already
    // sees the new place.
    void set_outer_position(platform::Position p) override {
        calls.push_back(fmt::format("move {},{}", p.x, p.y));
        position = p;
        if (report_move)
            report_move(p);
    }
    void set_title(std::string const&) override {}
    void set_minimized(bool) override {}
    void set_maximized(bool v) override {
        calls.push_back(fmt::format("maximized {}", v));
        maximized = v;
    }
    void set_decorations(bool v) override {
        calls.push_back(fmt::format("decorations {}", v));
        decorated = v;
    }
    void set_fullscreen(bool v) override {
        calls.push_back(fmt::format("fullscreen {}", v));
        fullscreen = v;
    }
    void center() override {}
};

// This is the exact text the serializer must produce: two-space indentation, one record per label,
// and fields in the order width, height, x, y, prev_x, prev_y, maximized, visible, decorated,
// fullscreen.
std::string const one_record = R"({
  "main": {
    "width": 200,
    "height": 200,
    "x": 1850,
    "y": -40,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": false,
    "visible": false,
    "decorated": false,
    "fullscreen": false
  }
})";

} // namespace

// The window counts with its right and bottom edges included, the monitor without them. For
// example, rect(-100,-100,100,100) ends at corner 0,0, the monitor's first pixel, so it touches.
// rect(1920,100,...) starts one past the left monitor's last column, so it does not. The INT32_MAX
// case would wrap if x+width were computed in 32 bits.
TEST(WindowStateMonitors, ACornerInsideTouches) {
    std::vector const both{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)};
    std::vector const left_only{monitor(0, 0, 1920, 1080)};
    std::vector const right_only{monitor(1920, 0, 1280, 1024)};
    struct Case {
        char const* what;
        WindowState saved;
        std::vector<Monitor> const& monitors;
        bool touches;
    } const cases[] = {
        {"wholly inside", rect(100, 100, 100, 100), left_only, true},
        {"left edge on the monitor's right edge", rect(1920, 100, 100, 100), left_only, false},
        {"right edge on the monitor's left edge", rect(1820, 100, 100, 100), right_only, true},
        {"right edge on the left edge, below the monitor", rect(1820, 1024, 100, 100), right_only, false},
        {"top edge on the bottom edge", rect(100, 1080, 100, 100), left_only, false},
        {"only the bottom-right corner inside", rect(-99, -99, 100, 100), left_only, true},
        {"left and top edges count in", rect(-100, -100, 100, 100), left_only, true},
        {"on a monitor since unplugged", rect(2000, 100, 100, 100), left_only, false},
        {"spanning two monitors", rect(1900, 100, 100, 100), both, true},
        {"no monitors at all", rect(0, 0, 100, 100), {}, false},
        {"far out, no overflow", rect(INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX), both, false},
    };
    // Each failure is labelled with its case description.
    for (auto const& c : cases)
        EXPECT_EQ(services::touches_any_monitor(c.saved, c.monitors), c.touches) << c.what;
}

// This is a round trip: the table serializes to the expected text, an empty table serializes to
// "{}", and parsing the text gives back an equal table.
TEST(WindowStateFile, LayoutIsPrettyWithFieldsInOrder) {
    services::WindowStateTable table;
    auto& main = table["main"];
    main = rect(1850, -40, 200, 200);
    main.visible = false;
    main.decorated = false;
    EXPECT_EQ(services::serialize_window_states(table), one_record);
    EXPECT_EQ(services::serialize_window_states({}), "{}");
    auto parsed = services::parse_window_states(one_record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, table);
}

// One bad record rejects the whole file. Each record needs every field exactly once, flags as JSON
// booleans, and whole numbers that are non-negative where required and fit 32 bits. Members the
// parser does not know are ignored.
TEST(WindowStateFile, AnyDefectRejectsTheWholeFile) {
    auto const settings =
        R"("settings": {"width": 800, "height": 600, "x": 1, "y": 2, "prev_x": 0, "prev_y": 0,
        "maximized": false, "visible": true, "decorated": true, "fullscreen": false})";
    // The main record is left open, without fullscreen. main_fields supplies the rest, and the
    // helper adds both closing braces. The settings record is complete, so an accepted text holds
    // two entries.
    auto with_main = [&](std::string main_fields) {
        return "{" + std::string(settings) +
               R"(, "main": {"width": 100, "height": 100, "x": 5, "y": 6, "prev_x": 0,
            "prev_y": 0, "maximized": false, "visible": true, "decorated": false)" +
               main_fields + "}}";
    };
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    } const cases[] = {
        {"complete", with_main(R"(, "fullscreen": false)"), true},
        {"other members ignored", with_main(R"(, "fullscreen": false, "monitor": "DP-1")"), true},
        {"main lacks fullscreen", with_main(""), false},
        {"a field twice", with_main(R"(, "fullscreen": false, "x": 7)"), false},
        {"a flag as text", with_main(R"(, "fullscreen": "false")"), false},
        {"a fractional number", with_main(R"(, "fullscreen": false, "width": 100.5)"), false},
        {"a negative width", with_main(R"(, "fullscreen": false, "width": -1)"), false},
        {"x beyond 32 bits", with_main(R"(, "fullscreen": false, "x": 4294967296)"), false},
        {"a record that is not an object", R"({"main": [1, 2]})", false},
        {"an array", "[]", false},
        {"broken text", R"({"main": {"width": 1)", false},
        {"empty", "", false},
    };
    for (auto const& c : cases) {
        auto parsed = services::parse_window_states(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.what;
        if (parsed && c.accepted) {
            EXPECT_EQ(parsed->size(), 2u) << c.what;
        }
    }
}

// The second text is 2 << 20 = 2,097,152 spaces followed by "{}". It is valid JSON for an empty
// table, yet the test expects it to be set aside just like the truncated text.
TEST(WindowStateFile, UnusableFilesAreKeptAsideAndReplacedAtSave) {
    for (std::string const& text :
         {std::string(R"({"main": {"width": 1)"), std::string(2 << 20, ' ') + "{}"}) {
        TempDir dir;
        auto const file = dir.path / ".window-state.json";
        write(file, text);
        WindowStateFacility facility({});
        facility.load(file);
        // Nothing was loaded from the unusable file.
        EXPECT_FALSE(facility.state("main"));
        FakeWindow w("main");
        w.decorated = false;
        // With no record, restore adopts the live window: 10,20 at 100x100 from the FakeWindow
        // defaults, undecorated.
        facility.restore(w, std::vector{monitor(0, 0, 1920, 1080)}, services::StateAll);
        // The save writes a new file at the same path, containing only what was gathered since the
        // load.
        ASSERT_TRUE(facility.save(nullptr, services::StateAll));
        auto reread = services::parse_window_states(read_file(file));
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->at("main"), [] {
            auto s = rect(10, 20, 100, 100);
            s.decorated = false;
            return s;
        }());
        // Only the file-name prefix is checked. Exactly one such file must exist, holding the
        // original bytes.
        std::vector<std::string> kept;
        for (auto const& entry : std::filesystem::directory_iterator(dir.path))
            if (entry.path().filename().string().starts_with(".window-state.json.broken-"))
                kept.push_back(read_file(entry.path()));
        EXPECT_EQ(kept, std::vector{text}) << "the unusable bytes are still there";
    }
}

// The expected order is decorations, move, size, maximized (only when set), fullscreen, then show
// and focus. A maximized record moves to prev_x,prev_y (30,40), not to x,y. x=5000 lies off the
// 1920-wide monitor, so the window is sized but not moved.
TEST(WindowStateRestore, AppliesTheRecordInOrder) {
    std::vector const monitors{monitor(0, 0, 1920, 1080)};
    auto saved = [](auto change) {
        WindowState s = rect(300, 400, 640, 480);
        s.prev_x = 30;
        s.prev_y = 40;
        change(s);
        return s;
    };
    struct Case {
        char const* what;
        WindowState record;
        std::vector<std::string> calls;
    } const cases[] = {
        {"plain",
         saved([](auto&) {}),
         {"decorations true", "move 300,400", "size 640x480", "fullscreen false", "show", "focus"}},
        {"maximized goes back to where it was before",
         saved([](auto& s) { s.maximized = true; }),
         {"decorations true", "move 30,40", "size 640x480", "maximized true", "fullscreen false", "show",
          "focus"}},
        {"on no monitor: sized but not moved",
         saved([](auto& s) { s.x = 5000; }),
         {"decorations true", "size 640x480", "fullscreen false", "show", "focus"}},
        {"hidden: neither shown nor hidden",
         saved([](auto& s) { s.visible = false; }),
         {"decorations true", "move 300,400", "size 640x480", "fullscreen false"}},
        {"undecorated, full-screen",
         saved([](auto& s) { s.decorated = false, s.fullscreen = true; }),
         {"decorations false", "move 300,400", "size 640x480", "fullscreen true", "show", "focus"}},
    };
    // One directory serves all cases; each case overwrites the file and uses a fresh facility.
    TempDir dir;
    for (auto const& c : cases) {
        write(dir.path / "state.json", services::serialize_window_states({{"settings", c.record}}));
        WindowStateFacility facility({});
        facility.load(dir.path / "state.json");
        FakeWindow w("settings");
        facility.restore(w, monitors, services::StateAll);
        EXPECT_EQ(w.calls, c.calls) << c.what;
        // The hidden case still ends visible, because the FakeWindow starts visible and restore
        // calls neither show nor hide.
        EXPECT_TRUE(w.visible) << c.what;
    }
}

// With no file and an empty monitor list, restore only shows and focuses the window. It still
// records the live geometry, even at a negative x, and loading does not create the missing file.
TEST(WindowStateRestore, WithoutARecordTheLiveWindowIsRecordedAndShown) {
    TempDir dir;
    WindowStateFacility facility({});
    facility.load(dir.path / "missing.json");
    FakeWindow w("main");
    w.position = {-5, 7};
    facility.restore(w, {}, services::StateAll);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"show", "focus"}));
    EXPECT_EQ(facility.state("main"), rect(-5, 7, 100, 100));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "missing.json"));
}

TEST(WindowStateRestore, AWindowMadeHiddenKeepsNoStateAndIsNeverShown) {
    // An older version saved the hidden picker as a visible 1×1 window.
    TempDir dir;
    WindowState stale = rect(0, 0, 1, 1);
    stale.visible = true;
    write(dir.path / "state.json",
          services::serialize_window_states({{"picker", stale}, {"main", rect(5, 6, 100, 100)}}));
    WindowStateFacility facility({});
    facility.load(dir.path / "state.json");
    // keep_out is called after load and before restore; the loaded picker record is then neither
    // applied nor written back.
    facility.keep_out("picker");
    FakeWindow picker("picker");
    picker.visible = false;
    picker.size = {360, 420};
    facility.restore(picker, std::vector{monitor(0, 0, 1280, 1024)}, services::StateAll);
    EXPECT_EQ(picker.calls, std::vector<std::string>{}) << "neither shown nor resized nor moved";
    EXPECT_FALSE(picker.visible);

    // Shown and closed meanwhile, it still leaves nothing behind; other windows are saved as ever.
    picker.visible = true;
    picker.size = {1, 1};
    // This update follows a change to the picker's size and visibility, yet the save below still
    // leaves no picker entry.
    facility.update(picker, services::StateAll);
    ASSERT_TRUE(facility.save(nullptr, services::StateAll));
    auto saved = services::parse_window_states(read_file(dir.path / "state.json"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->contains("picker"));
    EXPECT_EQ(saved->at("main"), rect(5, 6, 100, 100));
}

TEST(WindowStateTracking, MovesKeepThePreviousPositionAndCloseUpdates) {
    TempDir dir;
    WindowStateFacility facility({});
    facility.load(dir.path / "state.json");
    FakeWindow w("main");
    facility.restore(w, {}, services::StateAll);
    // 10,20 is where the window already is, so prev_x and prev_y stay unchanged. The next move
    // shifts 10,20 into prev and records 500,600.
    facility.record_move("main", {10, 20}); // a configure event at the same place is no move
    facility.record_move("main", {500, 600});
    auto s = facility.state("main");
    EXPECT_EQ(std::tuple(s->x, s->y, s->prev_x, s->prev_y), std::tuple(500, 600, 10, 20));

    // Maximized at close: the flags change, the geometry before maximizing stays.
    w.maximized = true;
    w.position = {0, 0};
    w.size = {1920, 1080};
    w.visible = false;
    // While the window is maximized, the update takes the flags but keeps the stored x and width
    // (500 and 100).
    facility.update(w, services::StateAll);
    s = facility.state("main");
    EXPECT_EQ(std::tuple(s->x, s->width, s->maximized, s->visible), std::tuple(500, 100u, true, false));

    // A zero size is never recorded.
    w.maximized = false;
    w.size = {0, 0};
    // Once the window is no longer maximized, the position 0,0 is recorded, but the zero size is
    // not, so width stays 100.
    facility.update(w, services::StateAll);
    EXPECT_EQ(facility.state("main")->width, 100u);
    EXPECT_EQ(facility.state("main")->x, 0);
}

TEST(WindowStateTracking, MovesReportedFromInsideARestoreAreNotTheUsers) {
    // Some windows (the layer-shell one) report a move from inside the call that made it.
    std::vector const monitors{monitor(0, 0, 1920, 1080)};
    WindowState saved = rect(300, 400, 640, 480);
    saved.prev_x = 30;
    saved.prev_y = 40;
    TempDir dir;
    write(dir.path / "state.json",
          services::serialize_window_states({{"main", saved}, {"settings", rect(50, 60, 320, 240)}}));
    WindowStateFacility facility({});
    facility.load(dir.path / "state.json");
    FakeWindow main("main"), settings("settings");
    std::vector<std::string> reports;
    // The settings window reports its moves through facility.moved, just as main's callback does.
    settings.report_move = [&](platform::Position p) {
        reports.push_back(fmt::format("settings {},{}", p.x, p.y));
        facility.moved(settings, p);
    };
    // The report of main's move restores another window first (a nested restore), then arrives.
    main.report_move = [&](platform::Position p) {
        reports.push_back(fmt::format("main {},{}", p.x, p.y));
        // The guard runs the nested restore only once. A later report from main, such as the one
        // at the end of this test, only calls moved.
        if (settings.calls.empty())
            facility.restore(settings, monitors, services::StateAll);
        facility.moved(main, p);
    };
    facility.restore(main, monitors, services::StateAll);

    // main's report comes first, and settings' report arrives while main's callback is still
    // running.
    EXPECT_EQ(reports, (std::vector<std::string>{"main 300,400", "settings 50,60"}));
    EXPECT_EQ(main.calls, (std::vector<std::string>{"decorations true", "move 300,400", "size 640x480",
                                                    "fullscreen false", "show", "focus"}));
    EXPECT_EQ(std::tuple(settings.position.x, settings.position.y), std::tuple(50, 60));
    // prev_x and prev_y stay at 30,40, showing that neither restore's own move was taken for a
    // user's move.
    EXPECT_EQ(facility.state("main"), saved) << "the restores' own moves are not recorded";
    EXPECT_EQ(facility.state("settings"), rect(50, 60, 320, 240));

    // Once the restore is over, a report is the user's again.
    main.set_outer_position({700, 800});
    settings.set_outer_position({70, 80});
    auto const s = facility.state("main");
    EXPECT_EQ(std::tuple(s->x, s->y, s->prev_x, s->prev_y), std::tuple(700, 800, 300, 400));
    EXPECT_EQ(facility.state("settings")->x, 70);
}
