#pragma once

#include "core/result.h"
#include "routing/rewrite.h"
#include "routing/rule_set.h"
#include "routing/unwrap.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

// Rules a user carries to another machine: one JSON document with the rules, the user's wrappers
// and the preferences that mean the same elsewhere.
//
//   {"format": "lark-gate-rules", "version": 1,
//    "rules": [{"name", "type", "application", "active", "combination",
//               "matchers": [{"kind", "value"}], "conditions": {…} or absent}],
//    "rewrites": [{"name", "pattern", "replacement", "active"}],
//    "wrappers": [{"name", "host", "subdomains", "path", "param"}],
//    "preferences": {"fallbackApplication", "whenNoRuleMatches", "holdShiftToChoose",
//                    "expandShortLinks", "removeTrackingParameters", "shortLinkHosts"}}
//
// Reading is strict: a key this version does not know is refused, by its path, rather than
// dropped, since a part left out (a condition, a list of rewrites a later version adds) would
// change which application a link opens in while the import says it succeeded. So a later version
// may add a top-level list within version 1, and an older one refuses such a file by name.
namespace routing::transfer {

inline constexpr std::string_view format_name = "lark-gate-rules";
inline constexpr int format_version = 1;
// Refused before it is read whole; 100 000 rules of a few matchers each fit in a tenth of it.
inline constexpr std::size_t max_file_bytes = 64u << 20;
inline constexpr std::size_t max_rules = 100000;
inline constexpr std::size_t max_rule_matchers = 1000;
inline constexpr std::size_t max_name_length = 1000;
inline constexpr std::size_t max_rewrites = 10000;

// The preferences carried, as settings.json names them; window places, launch at login and paths
// belong to one machine and stay there.
inline constexpr std::string_view carried_preferences[] = {"fallbackApplication",      "whenNoRuleMatches",
                                                           "holdShiftToChoose",        "expandShortLinks",
                                                           "removeTrackingParameters", "shortLinkHosts"};

// A rule as the file carries it, its values in their stored form.
struct CarriedRule {
    std::string name;
    std::string type{"link"};
    std::string application;
    bool active{true};
    std::string combination{"any"};
    std::string matchers;                  // the stored JSON text, [{"type", "value"}]
    std::optional<std::string> conditions; // the stored JSON text; none when absent

    bool operator==(CarriedRule const&) const = default;
};

// A rewrite as the file carries it; its place is its place in the list.
struct CarriedRewrite {
    std::string name;
    std::string pattern;
    std::string replacement;
    bool active{true};

    bool operator==(CarriedRewrite const&) const = default;
};

struct Document {
    std::vector<CarriedRule> rules;
    std::optional<std::vector<CarriedRewrite>> rewrites;   // absent: the user's rewrites stay as they are
    std::optional<std::vector<WrapperSpec>> wrappers;      // absent: the user's wrappers stay as they are
    nlohmann::json preferences = nlohmann::json::object(); // the keys given, checked
};

// The first problem of a file, with its place: `rules[3].matchers[0].kind: unknown kind "foo"`.
core::Result<Document> read_document(std::string_view text);

// The file for these rows and settings (settings.json's entries). A row the engine cannot read is
// left out (as the engine leaves it out) and a name given twice for the same type gets " (2)", so
// that the file reads back; each such change is told through `note`.
std::string write_document(std::vector<StoredRule> const& rows, nlohmann::json const& settings,
                           Warn const& note = {}, std::vector<StoredRewrite> const& rewrites = {});

// The rows of the rules table, in the user's order.
core::Result<std::vector<StoredRule>> read_rows(sqlite3*);

// What an import does. A rule of the file takes the place of the current rule of the same name
// and type (the first in the user's order, when several have it) and keeps its place; the others
// come after the current rules, in the file's order. Rules the file does not name are left.
struct Plan {
    struct Item {
        std::size_t index{0};             // in the file's rules
        std::optional<std::int64_t> rule; // the current rule it replaces
        std::string name;
        std::string type;
        bool operator==(Item const&) const = default;
    };
    std::vector<Item> added;
    std::vector<Item> replaced;
    std::vector<Item> unchanged;                                // the same as the current rule already
    std::size_t left{0};                                        // current rules the file does not name
    std::vector<std::string> rewrites_added, rewrites_replaced; // by name; new ones after the current
    std::vector<std::string> wrappers_added, wrappers_replaced;
    std::vector<std::string> preferences_changed; // keys whose value differs
    nlohmann::json settings_after;                // settings.json's entries once imported

    bool changes_rules() const {
        return !added.empty() || !replaced.empty() || !rewrites_added.empty() || !rewrites_replaced.empty();
    }
    bool changes_settings() const {
        return !wrappers_added.empty() || !wrappers_replaced.empty() || !preferences_changed.empty();
    }
    bool operator==(Plan const&) const = default;
};

core::Result<Plan> make_plan(Document const&, std::vector<StoredRule> const& current,
                             nlohmann::json const& settings,
                             std::vector<StoredRewrite> const& current_rewrites = {});

// Writes the plan's rules and rewrites in one transaction, after checking inside it that the current rules
// still give the same plan; on any failure nothing is changed. `before_commit` (the preferences'
// write) runs last inside it: when it fails, the rules stay as they were too.
core::Result<void> apply_rules(sqlite3*, Document const&, Plan const& confirmed,
                               std::function<core::Result<void>()> const& before_commit = {});

// For people: counts, then each name.
std::string describe(Plan const&);
nlohmann::json to_json(Plan const&);

} // namespace routing::transfer
