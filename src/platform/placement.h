#pragma once

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Where a window must go to be seen whole, in physical pixels. No toolkit: the same answer for any
// window system that lists its monitors.
namespace platform {

struct Box {
    std::int64_t left, top, right, bottom;
    std::int64_t area() const {
        return std::max<std::int64_t>(0, right - left) * std::max<std::int64_t>(0, bottom - top);
    }
};

inline Box box(Position at, Size size) {
    return {at.x, at.y, std::int64_t{at.x} + std::max(size.width, 0),
            std::int64_t{at.y} + std::max(size.height, 0)};
}

inline Box overlap(Box a, Box b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

inline bool contains(Box outer, Box inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Squared distance between two boxes; 0 when they touch or overlap.
inline std::int64_t distance2(Box a, Box b) {
    std::int64_t const dx = std::max<std::int64_t>({0, b.left - a.right, a.left - b.right});
    std::int64_t const dy = std::max<std::int64_t>({0, b.top - a.bottom, a.top - b.bottom});
    return dx * dx + dy * dy;
}

inline std::int64_t clamp_into(std::int64_t value, std::int64_t length, std::int64_t from,
                               std::int64_t room) {
    // Too large for the room: its top-left corner stays on it, where it can be grabbed.
    return length >= room ? from : std::clamp(value, from, from + room - length);
}

// nullopt when the window is already seen whole: inside one monitor, or across monitors that
// together hold it (the user put it there); also when there is no monitor at all. Otherwise the
// position that puts it wholly on the monitor it overlaps most, or the nearest one when it overlaps
// none, inside that monitor's work area when it fits there.
inline std::optional<Position> place_on_monitors(Position at, Size size, std::span<Monitor const> monitors) {
    if (monitors.empty())
        return std::nullopt;
    Box const window = box(at, size);
    std::vector<Box> seen; // mirrored monitors count once
    std::int64_t covered = 0;
    Monitor const* best = nullptr;
    std::int64_t best_overlap = 0, best_distance = 0;
    for (auto const& m : monitors) {
        Box const screen = box(m.position, m.size);
        if (contains(screen, window))
            return std::nullopt;
        auto const shared = overlap(screen, window).area();
        if (std::ranges::find_if(seen, [&](Box const& b) {
                return b.left == screen.left && b.top == screen.top && b.right == screen.right &&
                       b.bottom == screen.bottom;
            }) == seen.end()) {
            seen.push_back(screen);
            covered += shared;
        }
        auto const distance = distance2(screen, window);
        if (!best || shared > best_overlap || (shared == best_overlap && distance < best_distance)) {
            best = &m;
            best_overlap = shared;
            best_distance = distance;
        }
    }
    if (window.area() > 0 && covered >= window.area())
        return std::nullopt;
    Box const work = box(best->work_position, best->work_size);
    Box const room = work.area() > 0 && contains(box(best->position, best->size), work) &&
                             size.width <= best->work_size.width && size.height <= best->work_size.height
                         ? work
                         : box(best->position, best->size);
    auto const x = clamp_into(at.x, window.right - window.left, room.left, room.right - room.left);
    auto const y = clamp_into(at.y, window.bottom - window.top, room.top, room.bottom - room.top);
    return Position{static_cast<int>(x), static_cast<int>(y)};
}

} // namespace platform
