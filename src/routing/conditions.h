#pragma once

#include "core/result.h"
#include "routing/origin.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a rule asks of where a link came from and of the keys held, besides its matchers on the
// link. Stored as JSON in the rules table (`conditions`, NULL for none), e.g.
//   {"source": {"not": false, "apps": ["slack.desktop", "org.gnome.Evolution"]},
//    "modifiers": ["shift", "ctrl"]}
namespace routing {

// How a rule's matchers on the link combine. `Any` is what every rule meant before it could say.
enum class Combination { Any, All };

std::optional<Combination> combination(std::string_view name);
std::string_view combination_name(Combination);

struct SourceCondition {
    bool negate{false};            // "is not one of"
    std::vector<std::string> apps; // desktop ids ("x.desktop") or application ids, as stored
};

struct Conditions {
    std::optional<SourceCondition> source;
    Modifiers modifiers{0}; // every one of these is held (others may be too)

    bool empty() const { return !source && modifiers == 0; }
};

inline constexpr std::size_t max_condition_apps = 64;
inline constexpr std::size_t max_app_length = 255;

// The stored text read back; fails with what is wrong, for the warning that skips the rule. A
// key this version does not know fails too: ignoring a condition would make the rule match links
// it was written to leave alone.
core::Result<Conditions> parse_conditions(std::string_view text);
nlohmann::ordered_json to_json(Conditions const&);

std::optional<Modifier> modifier(std::string_view name); // "shift", "Ctrl", …
std::string_view modifier_name(Modifier);                // "shift"
std::string modifiers_text(Modifiers);                   // "Shift+Ctrl", for people

// Whether `app` (a desktop id, or an application id compared without regard to case, also with a
// desktop id's name) names the application the origin found.
bool names_source(std::string_view app, Origin const&);

// Whether the origin meets every condition; `reason` gets what held, for people ("it came from
// Slack (slack.desktop); Shift was held"). An unknown source meets no source condition, and
// modifiers nobody could read meet no modifier condition.
bool holds(Conditions const&, Origin const&, std::string* reason = nullptr);

// The origin as people read it: "Slack (slack.desktop)", "the application xterm", "an unknown
// application".
std::string describe_source(Origin const&);

// The origin's JSON form for pages and back:
//   {"source": {"desktopId", "name", "appId", "how", "certainty"}, "modifiers": ["shift", …]}
// A missing source is unknown; missing modifiers are unknown, an empty list is "none held".
nlohmann::ordered_json to_json(Origin const&);
core::Result<Origin> origin_from_json(nlohmann::ordered_json const&);

} // namespace routing
