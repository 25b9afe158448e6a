/*
 * Tests `platform::place_on_monitors`, which returns a new top-left position that puts a square
 * window wholly on one monitor's work area, or nothing when the window is already seen whole or
 * there are no monitors. The cases trace how the target monitor is chosen: most overlap first,
 * otherwise nearest, with duplicate rectangles counted once. They also cover clamping to
 * panel-reduced work areas, windows larger than a monitor, and coordinates near INT_MAX.
 */
#include "platform/placement.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using platform::Monitor;
using platform::Position;

namespace {

// Builds a monitor whose work area loses `panel` pixels at the top, e.g. panel 30 on a 1024-high
// monitor gives a work area from y=30, 994 high.
Monitor monitor(int x, int y, int w, int h, int panel = 0) {
    Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    m.work_position = {x, y + panel};
    m.work_size = {w, h - panel};
    return m;
}

} // namespace

TEST(Placement, AWindowOutsideEveryMonitorGoesWhollyOntoTheNearest) {
    // Most of these fixtures are declared `const` because the cases hold references to them.
    std::vector const left{monitor(0, 0, 1280, 1024)};
    std::vector const two{monitor(0, 0, 1280, 1024), monitor(1280, 0, 1920, 1080)};
    std::vector const stacked{monitor(0, 0, 1280, 1024), monitor(0, 1024, 1280, 1024)};
    std::vector const mirrored{monitor(0, 0, 1280, 1024), monitor(0, 0, 1280, 1024)};
    std::vector const panel{monitor(0, 0, 1280, 1024, 30)};
    struct Case {
        char const* what;
        std::vector<Monitor> const& monitors;
        Position at;
        int size;
        std::optional<Position> to;
    } const cases[] = {
        {"wholly inside stays", left, {100, 100}, 100, std::nullopt},
        {"touching the right edge from inside stays", left, {1180, 924}, 100, std::nullopt},
        {"across two monitors, seen whole, stays", two, {1230, 100}, 100, std::nullopt},
        {"on the monitor unplugged: onto the one left", left, {1500, 400}, 100, Position{1180, 400}},
        {"a sliver at the right edge comes in", left, {1270, 400}, 100, Position{1180, 400}},
        {"a sliver at the left edge comes in", left, {-95, 400}, 100, Position{0, 400}},
        {"above and left of everything: into the corner", left, {-500, -500}, 100, Position{0, 0}},
        {"below the lower monitor", stacked, {300, 2100}, 100, Position{300, 1948}},
        {"the monitor it overlaps most takes it", two, {1250, 1000}, 100, Position{1280, 980}},
        {"nearest of two when it overlaps none", two, {3300, 500}, 100, Position{3100, 500}},
        {"mirrored monitors count once", mirrored, {1230, 100}, 100, Position{1180, 100}},
        {"kept off the panel when it fits beside it", panel, {100, -60}, 100, Position{100, 30}},
        {"larger than the monitor: its corner on it", left, {-50, 2000}, 2000, Position{0, 0}},
        {"far out, no overflow", two, {INT_MAX - 10, INT_MAX - 10}, 100, Position{3100, 980}},
    };
    // Both optionals are mapped to pairs so `EXPECT_EQ` compares plain values. In the INT_MAX case
    // the nearest monitor is the right one, which gives x=3200-100=3100 and y=1080-100=980.
    for (auto const& c : cases)
        EXPECT_EQ(platform::place_on_monitors(c.at, {c.size, c.size}, c.monitors).transform([](Position p) {
            return std::pair(p.x, p.y);
        }),
                  c.to.transform([](Position p) { return std::pair(p.x, p.y); }))
            << c.what;
}

// With an empty monitor list the window is left where it is, even far off-screen.
TEST(Placement, WithoutMonitorsNothingMoves) {
    EXPECT_EQ(platform::place_on_monitors({5000, 5000}, {100, 100}, {}).has_value(), false);
}
