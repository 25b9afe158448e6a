/*
 * Moves rules, rewrites, link wrappers and preferences between the rules database and a portable
 * JSON file, and imports such a file. read_document checks a file strictly into a Document:
 * helpers throw a Problem carrying a dotted path such as rules[2].matchers[0].kind, and the first
 * one becomes the error. write_document builds the file from stored rows and settings, leaving
 * out, with a note, whatever the engine would not use. make_plan matches the file's rules and
 * rewrites to the current ones by type and trimmed name. apply_rules, inside one write
 * transaction, plans again, refuses if the result differs from the plan the user confirmed, and
 * only then writes.
 */
#include "routing/transfer.h"

#include "core/text.h"
#include "routing/conditions.h"
#include "routing/expand.h"
#include "routing/matcher.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace routing::transfer {
namespace {

// Sorted objects: reading a file into insertion-ordered ones is quadratic in its keys.
using ojson = nlohmann::json;

// The deepest nesting of the text's arrays and objects, strings skipped: measured before parsing,
// which then needs no callback (one makes parsing a long list slow).
int nesting(std::string_view text) {
    // One pass over the bytes. Inside a string a backslash skips the next byte, so an escaped
    // quote does not end the string and brackets inside strings are not counted. Example:
    // [{"a":"]"}] gives 2.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Deeper than any document this program writes (conditions' lists are the deepest, at 5).
constexpr int max_depth = 8;

// Names and values quoted in a message, cut short and with control characters shown.
std::string quote(std::string_view text) {
    // Cutting at 80 bytes may split a UTF-8 sequence; utf8_lossy repairs it before JSON quoting,
    // and an ellipsis marks the cut. A 100-byte name shows as its first 80 bytes and … inside
    // quotes.
    constexpr std::size_t shown = 80;
    auto cut = std::string(text.substr(0, shown));
    return nlohmann::json(core::utf8_lossy(cut) + (text.size() > shown ? "\u2026" : "")).dump();
}

// Names a value's type the way messages show it; any type not listed, the three number types among
// them, is called "a number".
std::string kind_of(ojson const& v) {
    switch (v.type()) {
    case ojson::value_t::null:
        return "null";
    case ojson::value_t::boolean:
        return "true or false";
    case ojson::value_t::string:
        return "text";
    case ojson::value_t::array:
        return "a list";
    case ojson::value_t::object:
        return "an object";
    default:
        return "a number";
    }
}

// One problem at one place of the document.
struct Problem {
    // Thrown by fail and caught by read_document and by write_document's preference check. It
    // unwinds out of any depth of reading, so the first problem found ends the read.
    std::string text;
};

[[noreturn]] void fail(std::string const& path, std::string const& what) {
    // With no path, as for a top-level key, the message stands alone; otherwise it reads "path:
    // what".
    throw Problem{path.empty() ? what : path + ": " + what};
}

void only_keys(ojson const& object, std::string const& path, std::initializer_list<std::string_view> known) {
    // The first key not in known fails, its path built from the object's path: foo at the top,
    // rules[0].foo inside. Only at the top does the message suggest a newer writer.
    for (auto const& [key, _] : object.items())
        if (std::ranges::find(known, key) == known.end())
            fail(path.empty() ? key : path + "." + key,
                 path.empty() ? "not known to this version of Lark Gate (a newer one may have written it)"
                              : "not known to this version of Lark Gate");
}

ojson const* member(ojson const& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Reads one text member at path.key. If it is absent, this fails when the member is required and
// returns fallback otherwise. If present, it must be a string of at most max bytes with no byte
// below 0x20 and no 0x7f, and a required one must hold more than whitespace. A present but empty
// optional member comes back empty, not as fallback: "type": "" then fails as an unknown type.
std::string text_value(ojson const& object, std::string const& path, std::string_view key, bool required,
                       std::size_t max = max_name_length, std::string fallback = {}) {
    auto const* v = member(object, key);
    auto const at = path + "." + std::string(key);
    if (!v) {
        if (required)
            fail(at, "missing");
        return fallback;
    }
    if (!v->is_string())
        fail(at, "must be text, not " + kind_of(*v));
    auto const& s = v->get_ref<std::string const&>();
    if (required && s.find_first_not_of(" \t\r\n") == std::string::npos)
        fail(at, "must not be empty");
    if (s.size() > max)
        fail(at, fmt::format("longer than {} bytes", max));
    if (std::ranges::any_of(s, [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
        fail(at, "has control characters");
    return s;
}

// Absent gives fallback; a present value must be a JSON boolean, so 1 or "true" fail.
bool flag_value(ojson const& object, std::string const& path, std::string_view key, bool fallback) {
    auto const* v = member(object, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        fail(path + "." + std::string(key), "must be true or false, not " + kind_of(*v));
    return v->get<bool>();
}

// "Foo" and " foo " name the same rule: people do not see the difference.
std::string name_key(std::string_view type, std::string_view name) {
    // The key is the type, a newline, then the name with leading and trailing spaces, tabs and
    // line ends cut: ("link", " Foo ") gives "link\nFoo". A blank name gives the type and the
    // newline alone. Because the type is in the key, a link rule and a file rule may share a name.
    auto const first = name.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::string(type) + '\n';
    auto trimmed = name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
    return std::string(type) + '\n' + std::string(trimmed);
}

// Checks one file rule and returns it in stored form, with matchers and conditions as JSON text.
CarriedRule read_rule(ojson const& entry, std::string const& path) {
    if (!entry.is_object())
        fail(path, "must be an object, not " + kind_of(entry));
    only_keys(entry, path,
              {"name", "type", "application", "active", "combination", "matchers", "conditions"});
    CarriedRule rule;
    rule.name = text_value(entry, path, "name", true);
    // type and combination may be left out (they default to link and any), but they may not be
    // given as anything else.
    rule.type = text_value(entry, path, "type", false, 16, "link");
    if (rule.type != "link" && rule.type != "file")
        fail(path + ".type", fmt::format("unknown type {}; a rule is \u201clink\u201d or \u201cfile\u201d",
                                         quote(rule.type)));
    rule.application = text_value(entry, path, "application", true);
    rule.active = flag_value(entry, path, "active", true);
    rule.combination = text_value(entry, path, "combination", false, 16, "any");
    if (!combination(rule.combination))
        fail(path + ".combination",
             fmt::format("unknown combination {}; it is \u201cany\u201d or \u201call\u201d",
                         quote(rule.combination)));
    // A missing matchers list counts as an empty one; such a rule then needs conditions.
    auto const* matchers = member(entry, "matchers");
    nlohmann::json stored = nlohmann::json::array();
    if (matchers) {
        if (!matchers->is_array())
            fail(path + ".matchers", "must be a list, not " + kind_of(*matchers));
        if (matchers->size() > max_rule_matchers)
            fail(path + ".matchers", fmt::format("more than {} matchers", max_rule_matchers));
        for (std::size_t m = 0; m < matchers->size(); ++m) {
            auto const& item = (*matchers)[m];
            auto const at = fmt::format("{}.matchers[{}]", path, m);
            if (!item.is_object())
                fail(at, "must be an object {\"kind\", \"value\"}, not " + kind_of(item));
            only_keys(item, at, {"kind", "value"});
            auto const kind = text_value(item, at, "kind", true, 16);
            if (!matcher_kind(kind))
                fail(at + ".kind",
                     fmt::format("unknown kind {}; it is domain, host, prefix or regex", quote(kind)));
            auto const value = text_value(item, at, "value", true, max_matcher_length);
            // The engine's own check: a regular expression is compiled by ICU as matching does.
            auto checked = check_matcher(kind, value);
            if (!checked)
                fail(at + ".value", checked.error());
            // The file says kind, the table says type. stored is built in the table's form with
            // the value check_matcher returns, so it compares equal to what carried makes of a
            // stored row.
            stored.push_back({{"type", kind}, {"value", std::move(*checked)}});
        }
    }
    rule.matchers = stored.dump();
    // null conditions count as absent. Present ones go through parse_conditions and back through
    // to_json, so equal conditions get one text whatever the file's spacing; an empty set is
    // stored as none.
    if (auto const* conditions = member(entry, "conditions"); conditions && !conditions->is_null()) {
        if (!conditions->is_object())
            fail(path + ".conditions", "must be an object, not " + kind_of(*conditions));
        auto read = parse_conditions(conditions->dump());
        if (!read)
            fail(path + ".conditions", read.error());
        if (!read->empty())
            rule.conditions = to_json(*read).dump();
    }
    // RuleSet::build drops a rule with neither matchers nor conditions, so the file may not carry
    // one.
    if (stored.empty() && !rule.conditions)
        fail(path, "a rule needs a matcher or a condition");
    return rule;
}

// Checks the rewrites list in file order. replacement may be left out and is then empty; active
// defaults to true.
std::vector<CarriedRewrite> read_rewrite_list(ojson const& list) {
    if (!list.is_array())
        fail("rewrites", "must be a list, not " + kind_of(list));
    if (list.size() > max_rewrites)
        fail("rewrites", fmt::format("more than {} rewrites", max_rewrites));
    std::vector<CarriedRewrite> out;
    std::map<std::string, std::size_t> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto const& entry = list[i];
        auto const at = fmt::format("rewrites[{}]", i);
        if (!entry.is_object())
            fail(at, "must be an object, not " + kind_of(entry));
        only_keys(entry, at, {"name", "pattern", "replacement", "active"});
        CarriedRewrite rewrite{text_value(entry, at, "name", true, max_rewrite_name),
                               text_value(entry, at, "pattern", true, max_matcher_length),
                               text_value(entry, at, "replacement", false, max_matcher_length),
                               flag_value(entry, at, "active", true)};
        // As the Rules tab checks it: ICU compiles the pattern, and `$n` names one of its groups.
        if (auto compiled = compile_rewrite(rewrite.name, rewrite.pattern, rewrite.replacement); !compiled)
            fail(at, compiled.error());
        // Names must differ once trimmed, because make_plan and apply_rules find the current
        // rewrite by that key. The message points at the earlier entry holding the name.
        if (auto [it, fresh] = names.emplace(name_key("rewrite", rewrite.name), i); !fresh)
            fail(at + ".name", fmt::format("{} is already the name of rewrites[{}]; an import matches "
                                           "rewrites by name, so each needs its own",
                                           quote(rewrite.name), it->second));
        out.push_back(std::move(rewrite));
    }
    return out;
}

// The current rewrites in the user's order (as read), and the first of each name.
std::unordered_map<std::string, StoredRewrite const*>
rewrites_by_name(std::vector<StoredRewrite> const& rows) {
    // emplace keeps the first row of each key, so when names repeat the earlier row in rows is the
    // one an import replaces. The pointers point into rows and stay valid only while rows lives
    // unchanged.
    std::unordered_map<std::string, StoredRewrite const*> out;
    for (auto const& row : rows)
        out.emplace(name_key("rewrite", row.name), &row);
    return out;
}

// Checks the wrappers list and keeps what check_wrapper returns, not the raw text. Only host and
// param are required; 253 bytes is the longest host name DNS allows.
std::vector<WrapperSpec> read_wrapper_list(ojson const& list) {
    if (!list.is_array())
        fail("wrappers", "must be a list, not " + kind_of(list));
    if (list.size() > max_user_wrappers)
        fail("wrappers", fmt::format("more than {} wrappers", max_user_wrappers));
    std::vector<WrapperSpec> out;
    std::map<std::string, std::size_t> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto const& entry = list[i];
        auto const at = fmt::format("wrappers[{}]", i);
        if (!entry.is_object())
            fail(at, "must be an object, not " + kind_of(entry));
        only_keys(entry, at, {"name", "host", "subdomains", "path", "param"});
        auto checked = check_wrapper({text_value(entry, at, "name", false, max_wrapper_name),
                                      text_value(entry, at, "host", true, 253),
                                      flag_value(entry, at, "subdomains", false),
                                      text_value(entry, at, "path", false, max_wrapper_path),
                                      text_value(entry, at, "param", true, max_wrapper_param)});
        if (!checked)
            fail(at, checked.error());
        // Duplicates are found on the name check_wrapper returns, compared exactly rather than
        // through name_key; make_plan matches wrappers by the same exact name.
        if (auto [it, fresh] = names.emplace(checked->name, i); !fresh)
            fail(at + ".name",
                 fmt::format("{} is already the name of wrappers[{}]", quote(checked->name), it->second));
        out.push_back(std::move(*checked));
    }
    return out;
}

// Keeps only the keys the document gives, each checked by its own rule; only_keys admits the six
// names in carried_preferences.
nlohmann::json read_preferences(ojson const& given) {
    if (!given.is_object())
        fail("preferences", "must be an object, not " + kind_of(given));
    only_keys(given, "preferences",
              {carried_preferences[0], carried_preferences[1], carried_preferences[2], carried_preferences[3],
               carried_preferences[4], carried_preferences[5]});
    nlohmann::json out = nlohmann::json::object();
    for (auto const& [key, value] : given.items()) {
        auto const at = "preferences." + key;
        if (key == "fallbackApplication") {
            // fallbackApplication may be null, which is kept as null, or non-blank text.
            if (value.is_null()) {
                out[key] = nullptr;
                continue;
            }
            out[key] = text_value(given, "preferences", key, true);
        } else if (key == "whenNoRuleMatches") {
            auto const action = text_value(given, "preferences", key, true, 16);
            if (action != "fallback" && action != "ask")
                fail(at, fmt::format("unknown choice {}; it is \u201cfallback\u201d or \u201cask\u201d",
                                     quote(action)));
            out[key] = action;
        } else if (key == "holdShiftToChoose" || key == "expandShortLinks" ||
                   key == "removeTrackingParameters") {
            // These three are booleans. flag_value's fallback is never used here, because the key
            // is present.
            out[key] = flag_value(given, "preferences", key, false);
        } else if (key == "shortLinkHosts") {
            // shortLinkHosts is a list of strings, each replaced by what check_short_host returns.
            if (!value.is_array())
                fail(at, "must be a list, not " + kind_of(value));
            if (value.size() > max_short_hosts)
                fail(at, fmt::format("more than {} hosts", max_short_hosts));
            auto hosts = nlohmann::json::array();
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto const item = fmt::format("{}[{}]", at, i);
                if (!value[i].is_string())
                    fail(item, "must be text, not " + kind_of(value[i]));
                auto checked = check_short_host(value[i].get_ref<std::string const&>());
                if (!checked)
                    fail(item, checked.error());
                hosts.push_back(std::move(*checked));
            }
            out[key] = std::move(hosts);
        }
    }
    return out;
}

// A stored row as the file carries it, or why the engine would not use it.
core::Result<CarriedRule> carried(StoredRule const& row) {
    // Makes a stored row into file form the way RuleSet::build reads it, so whatever the engine
    // would skip is neither exported nor compared. Unlike build, it does not look at active or
    // type.
    CarriedRule rule{row.name, row.type, row.application, row.active, row.combination, {}, {}};
    if (!combination(row.combination))
        return core::error("its combination is neither \u201cany\u201d nor \u201call\u201d");
    // Unlike build, this parse has no depth limit; a parse failure comes back as a discarded value
    // instead of an exception.
    auto parsed = nlohmann::json::parse(row.matchers, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return core::error("its matchers are not a list of {type, value}");
    nlohmann::json stored = nlohmann::json::array();
    for (auto const& item : parsed) {
        // As the engine reads them: what it skips is not carried.
        if (!item.is_object() || !item.contains("type") || !item.contains("value") ||
            !item["type"].is_string() || !item["value"].is_string())
            continue;
        auto const& kind = item["type"].get_ref<std::string const&>();
        // A value that check_matcher refuses is dropped without a note; the rule is kept as long
        // as something remains.
        auto checked = check_matcher(kind, item["value"].get_ref<std::string const&>());
        if (checked)
            stored.push_back({{"type", kind}, {"value", std::move(*checked)}});
    }
    rule.matchers = stored.dump();
    if (row.conditions) {
        auto read = parse_conditions(*row.conditions);
        if (!read)
            return core::error(read.error());
        if (!read->empty())
            rule.conditions = to_json(*read).dump();
    }
    // If every matcher was dropped and no conditions remain, the row is left out of exports, and
    // make_plan counts it as differing from any file rule.
    if (stored.empty() && !rule.conditions)
        return core::error("it has no matcher the engine can use");
    return rule;
}

// Returns row indices in the order RuleSet::build gives: by position, rows without one last, then
// by id. Returning indices leaves the rows where they are.
std::vector<std::size_t> in_user_order(std::vector<StoredRule> const& rows) {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        auto const& x = rows[a];
        auto const& y = rows[b];
        return std::tuple(!x.position.has_value(), x.position.value_or(0), x.id) <
               std::tuple(!y.position.has_value(), y.position.value_or(0), y.id);
    });
    return order;
}

} // namespace

core::Result<Document> read_document(std::string_view text) {
    // Depth is checked on the raw text first, so a deeply nested file is refused before the parser
    // has to recurse into it.
    if (nesting(text) > max_depth)
        return core::error(
            fmt::format("not a Lark Gate rules file: nested deeper than {} levels", max_depth));
    ojson root;
    try {
        // parse throws on bad JSON, and e.byte is the offset the message reports.
        root = ojson::parse(text);
    } catch (ojson::parse_error const& e) {
        return core::error(
            fmt::format("not a JSON document: the text stops making sense at byte {}", e.byte));
    }
    if (!root.is_object())
        return core::error("not a Lark Gate rules file: the document is " + kind_of(root) +
                           ", not an object");
    auto const* format = member(root, "format");
    // A format that is missing, is not a string, or is another string all fail the same way.
    if (!format || *format != format_name)
        return core::error(fmt::format(
            "format: not a Lark Gate rules file (\u201cformat\u201d is not \u201c{}\u201d)", format_name));
    auto const* version = member(root, "version");
    // version must be a JSON integer, so 1.0 fails; the accepted range is 1 through
    // format_version.
    if (!version || !version->is_number_integer())
        return core::error("version: missing, or not a whole number");
    if (auto const v = version->get<std::int64_t>(); v > format_version)
        return core::error(
            fmt::format("version: written by a newer Lark Gate (version {}); this one reads version {}", v,
                        format_version));
    else if (v < 1)
        return core::error(fmt::format("version: {} is no version of this file", v));
    try {
        // From here on the checks throw Problem, and the catch below turns the first one into the
        // error, so a file gets one message.
        only_keys(root, "", {"format", "version", "rules", "rewrites", "wrappers", "preferences"});
        Document document;
        auto const* rules = member(root, "rules");
        if (!rules)
            fail("rules", "missing");
        if (!rules->is_array())
            fail("rules", "must be a list, not " + kind_of(*rules));
        if (rules->size() > max_rules)
            fail("rules", fmt::format("{} rules; a file holds at most {}", rules->size(), max_rules));
        document.rules.reserve(rules->size());
        std::unordered_map<std::string, std::size_t> names;
        for (std::size_t i = 0; i < rules->size(); ++i) {
            auto const path = fmt::format("rules[{}]", i);
            document.rules.push_back(read_rule((*rules)[i], path));
            auto const& rule = document.rules.back();
            // A second rule with the same type and trimmed name fails, citing the first one's
            // index: an import finds current rules by that key, so two such rules would land on
            // the same row.
            if (auto [it, fresh] = names.emplace(name_key(rule.type, rule.name), i); !fresh)
                fail(path + ".name",
                     fmt::format("{} is already the name of rules[{}]; an import matches rules "
                                 "by name, so each {} rule needs its own",
                                 quote(rule.name), it->second, rule.type));
        }
        // rewrites and wrappers stay unset when absent, and make_plan then leaves the current ones
        // alone; absent preferences change nothing.
        if (auto const* rewrites = member(root, "rewrites"))
            document.rewrites = read_rewrite_list(*rewrites);
        if (auto const* wrappers = member(root, "wrappers"))
            document.wrappers = read_wrapper_list(*wrappers);
        if (auto const* preferences = member(root, "preferences"))
            document.preferences = read_preferences(*preferences);
        return document;
    } catch (Problem const& p) {
        return core::error(p.text);
    }
}

std::string write_document(std::vector<StoredRule> const& rows, nlohmann::json const& settings,
                           Warn const& note, std::vector<StoredRewrite> const& rewrite_rows) {
    // Notes go to note when one is given. The export carries on past every problem and leaves out
    // what it cannot carry.
    auto say = [&](std::string const& what) {
        if (note)
            note(what);
    };
    auto rules = ojson::array();
    std::set<std::string> names;
    // Rules go out in the user's order; an import appends added rules at the end in file order, so
    // it keeps that order.
    for (auto i : in_user_order(rows)) {
        auto const& row = rows[i];
        auto const described = fmt::format("rule {} ({})", row.id, quote(row.name));
        if (row.type != "link" && row.type != "file") {
            say(fmt::format("{} left out: its type {} is unknown", described, quote(row.type)));
            continue;
        }
        // carried drops the matchers the engine would skip; a row that carried refuses is left out
        // with its reason.
        auto rule = carried(row);
        if (!rule) {
            say(fmt::format("{} left out: {}", described, rule.error()));
            continue;
        }
        // A blank name becomes "Rule <id>", e.g. Rule 12, because read_rule requires a name.
        if (rule->name.find_first_not_of(" \t\r\n") == std::string::npos)
            rule->name = "Rule " + std::to_string(row.id);
        // read_rule requires an application, so a row with an empty one could not be read back.
        if (rule->application.empty()) {
            say(fmt::format("{} left out: it names no application", described));
            continue;
        }
        auto name = rule->name;
        // Names are made unique per type by adding (2), (3) and so on, because read_document
        // refuses duplicates: three link rules named Mail go out as Mail, Mail (2) and Mail (3).
        // The check goes through name_key, so " Mail" clashes with "Mail" too.
        for (int n = 2; !names.insert(name_key(rule->type, name)).second; ++n)
            name = fmt::format("{} ({})", rule->name, n);
        if (name != rule->name)
            say(fmt::format("{} exported as {}: another rule has its name", described, quote(name)));
        ojson entry = {{"name", name},
                       {"type", rule->type},
                       {"application", rule->application},
                       {"active", rule->active},
                       {"combination", rule->combination}};
        auto matchers = ojson::array();
        // Converts the table's type key back to the file's kind. The matchers text came from
        // carried, so it parses.
        for (auto const& m : nlohmann::json::parse(rule->matchers))
            matchers.push_back({{"kind", m["type"]}, {"value", m["value"]}});
        entry["matchers"] = std::move(matchers);
        if (rule->conditions)
            entry["conditions"] = ojson::parse(*rule->conditions);
        rules.push_back(std::move(entry));
    }
    ojson document = {{"format", format_name}, {"version", format_version}, {"rules", std::move(rules)}};
    auto rewrites = ojson::array();
    std::set<std::string> rewrite_names;
    // Rewrites go out in the order given, each checked by compile_rewrite as an import checks it.
    // Blank names become "Rewrite <id>", and clashing names are numbered as for rules.
    for (auto const& row : rewrite_rows) {
        auto const described = fmt::format("rewrite {} ({})", row.id, quote(row.name));
        if (auto compiled = compile_rewrite(row.name, row.pattern, row.replacement); !compiled) {
            say(fmt::format("{} left out: {}", described, compiled.error()));
            continue;
        }
        auto const base = row.name.find_first_not_of(" \t\r\n") == std::string::npos
                              ? "Rewrite " + std::to_string(row.id)
                              : row.name;
        auto name = base;
        for (int n = 2; !rewrite_names.insert(name_key("rewrite", name)).second; ++n)
            name = fmt::format("{} ({})", base, n);
        // The comparison is with the stored name, so replacing a blank name also gets a note.
        if (name != row.name)
            say(fmt::format("{} exported as {}", described, quote(name)));
        rewrites.push_back({{"name", name},
                            {"pattern", row.pattern},
                            {"replacement", row.replacement},
                            {"active", row.active}});
    }
    document["rewrites"] = std::move(rewrites);
    auto const warn = [&](std::string const& why) { say("wrappers: " + why); };
    auto wrappers = ojson::array();
    // Wrappers come from the settings' linkWrappers through read_wrappers, with its complaints
    // prefixed by "wrappers:"; settings that are not an object give none.
    for (auto const& w : read_wrappers(settings.is_object() ? settings.value("linkWrappers", nlohmann::json())
                                                            : nlohmann::json(),
                                       warn))
        wrappers.push_back({{"name", w.name},
                            {"host", w.host},
                            {"subdomains", w.subdomains},
                            {"path", w.path},
                            {"param", w.param}});
    document["wrappers"] = std::move(wrappers);
    // Only preferences that are set and valid: a default stays the other machine's default.
    auto preferences = ojson::object();
    if (settings.is_object())
        for (auto key : carried_preferences) {
            auto it = settings.find(std::string(key));
            if (it == settings.end())
                continue;
            // Each preference is checked alone by read_preferences on a one-key object, so one bad
            // value drops only itself. The Problem text "path: reason" is split at its first colon
            // into "preferences.key left out: reason".
            ojson probe = {{std::string(key), *it}};
            try {
                auto checked = read_preferences(probe);
                preferences[std::string(key)] = checked[std::string(key)];
            } catch (Problem const& p) {
                say(fmt::format("{} left out: {}", p.text.substr(0, p.text.find(':')),
                                p.text.substr(p.text.find(':') + 2)));
            }
        }
    document["preferences"] = std::move(preferences);
    // Written with a two-space indent and a closing newline; nlohmann::json keeps object keys
    // sorted, so keys come out in alphabetical order.
    return document.dump(2) + "\n";
}

// Reads every rules row, whatever its type or active state; callers do the filtering.
core::Result<std::vector<StoredRule>> read_rows(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    // A database an older version wrote lacks the later columns: its rules mean what they meant.
    for (char const* query :
         {"SELECT id, name, type, matchers, application, active, position, conditions, combination FROM "
          "rules",
          "SELECT id, name, type, matchers, application, active, position, NULL, 'any' FROM rules",
          "SELECT id, name, type, matchers, application, active, NULL, NULL, 'any' FROM rules"})
        if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK)
            break;
    // sqlite3_prepare_v2 leaves the statement null when it fails, so null here means none of the
    // three queries fits. The first needs every column, the second lacks conditions and
    // combination, and the third also lacks position.
    if (!s)
        return core::error(fmt::format("rules database: {}", sqlite3_errmsg(db)));
    // Text is copied with its byte count, so embedded NUL bytes survive, and NULL reads as an
    // empty string. The text is fetched before its length, the order sqlite3 asks for.
    auto text = [&](int i) {
        auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(s, i))) : std::string();
    };
    std::vector<StoredRule> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        StoredRule row;
        row.id = sqlite3_column_int64(s, 0);
        row.name = text(1);
        row.type = text(2);
        row.matchers = text(3);
        row.application = text(4);
        // Another client may store active as text: "0", "false" and "" are false and any other
        // text is true. Any other value is false only when it reads as the integer 0.
        row.active = sqlite3_column_type(s, 5) == SQLITE_TEXT
                         ? (text(5) != "0" && text(5) != "false" && !text(5).empty())
                         : sqlite3_column_int64(s, 5) != 0;
        if (sqlite3_column_type(s, 6) != SQLITE_NULL)
            row.position = sqlite3_column_int64(s, 6);
        if (sqlite3_column_type(s, 7) != SQLITE_NULL)
            row.conditions = text(7);
        // A NULL combination reads as any, the column's default.
        row.combination = sqlite3_column_type(s, 8) == SQLITE_NULL ? "any" : text(8);
        rows.push_back(std::move(row));
    }
    // Any step result other than SQLITE_DONE is an error; the message is taken before the
    // statement is finalized.
    std::string const why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(s);
    if (!why.empty())
        return core::error("rules database: " + why);
    return rows;
}

core::Result<Plan> make_plan(Document const& document, std::vector<StoredRule> const& current,
                             nlohmann::json const& settings,
                             std::vector<StoredRewrite> const& current_rewrites) {
    Plan plan;
    // The first current rule of each name and type, in the user's order.
    std::unordered_map<std::string, std::size_t> by_name;
    for (auto i : in_user_order(current)) {
        auto const& row = current[i];
        by_name.emplace(name_key(row.type, row.name), i);
    }
    // named gathers the ids of the rows the file reaches; the rest are counted as left.
    std::set<std::int64_t> named;
    for (std::size_t i = 0; i < document.rules.size(); ++i) {
        auto const& rule = document.rules[i];
        Plan::Item item{i, std::nullopt, rule.name, rule.type};
        // Rules are matched by type and trimmed name, so a file rule " Mail " reaches the current
        // rule Mail.
        auto it = by_name.find(name_key(rule.type, rule.name));
        if (it == by_name.end()) {
            plan.added.push_back(std::move(item));
            continue;
        }
        auto const& row = current[it->second];
        item.rule = row.id;
        named.insert(row.id);
        // Both sides are compared in the form carried makes, so the formatting of matchers and
        // conditions plays no part. The name is compared untrimmed, so a change in spacing alone
        // counts as a replacement. A row that carried refuses counts as replaced.
        auto now = carried(row);
        bool const same = now && now->name == rule.name && now->application == rule.application &&
                          now->active == rule.active && now->combination == rule.combination &&
                          now->matchers == rule.matchers && now->conditions == rule.conditions;
        (same ? plan.unchanged : plan.replaced).push_back(std::move(item));
    }
    // Example: 5 current rows, 3 of them named by the file, leave 2. A row sharing a name with the
    // one matched counts as left, because only the first is reached.
    plan.left = current.size() - named.size();
    // A file without rewrites leaves the rewrites unplanned. When it has them, each is compared on
    // all four fields, name spacing included.
    if (document.rewrites) {
        auto const by_rewrite_name = rewrites_by_name(current_rewrites);
        for (auto const& r : *document.rewrites) {
            auto it = by_rewrite_name.find(name_key("rewrite", r.name));
            if (it == by_rewrite_name.end())
                plan.rewrites_added.push_back(r.name);
            else if (std::tie(it->second->name, it->second->pattern, it->second->replacement,
                              it->second->active) != std::tie(r.name, r.pattern, r.replacement, r.active))
                plan.rewrites_replaced.push_back(r.name);
        }
    }

    // settings_after starts as the current settings and takes whatever the file changes; settings
    // that are not an object start it empty.
    plan.settings_after = settings.is_object() ? settings : nlohmann::json::object();
    auto& after = plan.settings_after;
    if (document.wrappers) {
        auto list = read_wrappers(after.value("linkWrappers", nlohmann::json()));
        for (auto const& w : *document.wrappers) {
            // Wrappers are matched by exact name: a new one is appended, a differing one is
            // replaced where it stands, and an equal one is left alone.
            auto same_name = std::ranges::find(list, w.name, &WrapperSpec::name);
            if (same_name == list.end()) {
                list.push_back(w);
                plan.wrappers_added.push_back(w.name);
            } else if (std::tie(same_name->host, same_name->subdomains, same_name->path, same_name->param) !=
                       std::tie(w.host, w.subdomains, w.path, w.param)) {
                *same_name = w;
                plan.wrappers_replaced.push_back(w.name);
            }
        }
        // The cap applies to the combined list, current wrappers plus the file's new ones, which
        // read_wrapper_list could not see.
        if (list.size() > max_user_wrappers)
            return core::error(
                fmt::format("wrappers: with those of the file you would have {} wrappers; at most {} are "
                            "used",
                            list.size(), max_user_wrappers));
        // linkWrappers is rewritten only when something changed; otherwise settings_after keeps
        // the stored value as it was.
        if (!plan.wrappers_added.empty() || !plan.wrappers_replaced.empty()) {
            auto stored = nlohmann::json::array();
            for (auto const& w : list)
                stored.push_back({{"name", w.name},
                                  {"host", w.host},
                                  {"subdomains", w.subdomains},
                                  {"path", w.path},
                                  {"param", w.param}});
            after["linkWrappers"] = std::move(stored);
        }
    }
    // A preference counts as changed when the settings lack it or hold a different value; equal
    // ones are not listed.
    for (auto const& [key, value] : document.preferences.items()) {
        auto it = after.find(key);
        if (it != after.end() && *it == value)
            continue;
        after[key] = value;
        plan.preferences_changed.push_back(key);
    }
    return plan;
}

core::Result<void> apply_rules(sqlite3* db, Document const& document, Plan const& confirmed,
                               std::function<core::Result<void>()> const& before_commit) {
    auto sql_error = [&] { return core::error(fmt::format("rules database: {}", sqlite3_errmsg(db))); };
    // Written first, so no other client slips a change in between the check and the writes.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return sql_error();
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;
    // done ends the transaction on every path. It finalizes both statements (finalizing a null one
    // does nothing), commits when r is a success, turns a failed commit into an error, and
    // otherwise rolls back; it then returns r.
    auto done = [&](core::Result<void> r) -> core::Result<void> {
        sqlite3_finalize(insert);
        sqlite3_finalize(update);
        if (r && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            return r;
        if (r)
            r = sql_error();
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return r;
    };
    // The rows are read inside the transaction, so they are the rows the writes below apply to.
    auto rows = read_rows(db);
    if (!rows)
        return done(std::unexpected(rows.error()));
    auto rewrite_rows = read_rewrites(db);
    if (!rewrite_rows)
        return done(std::unexpected(rewrite_rows.error()));
    // The plan is made again on what the database holds now. Settings are passed as empty because
    // only the rule and rewrite lists are compared. If another client changed the rules since the
    // plan was made, the plans differ and nothing is written.
    auto now = make_plan(document, *rows, nlohmann::json::object(), *rewrite_rows);
    if (!now || now->added != confirmed.added || now->replaced != confirmed.replaced ||
        now->unchanged != confirmed.unchanged || now->left != confirmed.left ||
        now->rewrites_added != confirmed.rewrites_added ||
        now->rewrites_replaced != confirmed.rewrites_replaced)
        return done(core::error(
            "the rules changed since the import was planned; nothing was imported, plan it again"));
    // An added rule takes the largest position plus one, so it goes after every current rule. Each
    // insert sees the one before it, so added rules keep the file's order: with 7 as the largest
    // position, two added rules get 8 and 9. An update keeps the row's id and position.
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO rules (name, type, matchers, application, active, conditions, combination, "
            "position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, (SELECT COALESCE(MAX(position), 0) + 1 FROM "
            "rules))",
            -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(
            db,
            "UPDATE rules SET name = ?1, type = ?2, matchers = ?3, application = ?4, active = ?5, "
            "conditions = ?6, combination = ?7 WHERE id = ?8",
            -1, &update, nullptr) != SQLITE_OK)
        return done(sql_error());
    // Binds one rule to the insert or the update and runs it; the reset lets the statement be
    // reused for the next rule. SQLITE_STATIC tells sqlite3 not to copy the text, which the
    // document keeps alive past the step.
    auto run = [&](sqlite3_stmt* s, CarriedRule const& rule, std::optional<std::int64_t> id) {
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, rule.name.data(), int(rule.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, rule.type.data(), int(rule.type.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 3, rule.matchers.data(), int(rule.matchers.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 4, rule.application.data(), int(rule.application.size()), SQLITE_STATIC);
        sqlite3_bind_int(s, 5, rule.active ? 1 : 0);
        if (rule.conditions)
            sqlite3_bind_text(s, 6, rule.conditions->data(), int(rule.conditions->size()), SQLITE_STATIC);
        else
            sqlite3_bind_null(s, 6);
        sqlite3_bind_text(s, 7, rule.combination.data(), int(rule.combination.size()), SQLITE_STATIC);
        // Only the update has an eighth parameter: the row id taken from the plan.
        if (id)
            sqlite3_bind_int64(s, 8, *id);
        return sqlite3_step(s) == SQLITE_DONE;
    };
    // Updates run before inserts, using the row ids the confirmed plan holds; the replan above
    // showed those ids still name the same rows.
    for (auto const& item : confirmed.replaced)
        if (!run(update, document.rules[item.index], item.rule))
            return done(sql_error());
    for (auto const& item : confirmed.added)
        if (!run(insert, document.rules[item.index], std::nullopt))
            return done(sql_error());
    // Only rewrites named in the confirmed lists are written. One whose trimmed name matches a
    // current rewrite updates the first such row; the others are appended after the largest
    // position.
    if (document.rewrites && (!confirmed.rewrites_added.empty() || !confirmed.rewrites_replaced.empty())) {
        auto const by_rewrite_name = rewrites_by_name(*rewrite_rows);
        auto const named = [&](std::string const& name) {
            return std::ranges::find(confirmed.rewrites_added, name) != confirmed.rewrites_added.end() ||
                   std::ranges::find(confirmed.rewrites_replaced, name) != confirmed.rewrites_replaced.end();
        };
        for (auto const& r : *document.rewrites) {
            if (!named(r.name))
                continue;
            auto it = by_rewrite_name.find(name_key("rewrite", r.name));
            std::string const active = r.active ? "1" : "0";
            std::vector<std::string> values{r.name, r.pattern, r.replacement, active};
            char const* query =
                "INSERT INTO rewrites (name, pattern, replacement, active, position) VALUES (?1, ?2, ?3, ?4, "
                "(SELECT COALESCE(MAX(position), 0) + 1 FROM rewrites))";
            if (it != by_rewrite_name.end()) {
                query = "UPDATE rewrites SET name = ?1, pattern = ?2, replacement = ?3, active = ?4 WHERE id "
                        "= ?5";
                values.push_back(std::to_string(it->second->id));
            }
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) != SQLITE_OK)
                return done(sql_error());
            // Every value is bound as text, active and id included.
            for (std::size_t i = 0; i < values.size(); ++i)
                sqlite3_bind_text(s, int(i + 1), values[i].data(), int(values[i].size()), SQLITE_STATIC);
            bool const written = sqlite3_step(s) == SQLITE_DONE;
            sqlite3_finalize(s);
            if (!written)
                return done(sql_error());
        }
    }
    // before_commit runs last, inside the transaction, so if it fails every rule and rewrite
    // written above is rolled back with it.
    return done(before_commit ? before_commit() : core::Result<void>());
}

// Builds a text summary of a plan. The two rule lists always show with their counts, zero
// included, and file rules are marked. The rewrite, wrapper and preference lists show only when
// they are not empty. Names go through escape_controls, because stored names may hold control
// characters.
std::string describe(Plan const& plan) {
    std::string out;
    auto list = [&](char const* what, std::vector<Plan::Item> const& items) {
        out += fmt::format("{}: {}\n", what, items.size());
        for (auto const& item : items)
            out += fmt::format("  {}{}\n", core::escape_controls(item.name),
                               item.type == "link" ? "" : " (file rule)");
    };
    list("Rules added", plan.added);
    list("Rules replaced", plan.replaced);
    out += fmt::format("Rules already the same: {}\n", plan.unchanged.size());
    out += fmt::format("Rules left as they are: {}\n", plan.left);
    auto names = [&](char const* what, std::vector<std::string> const& items) {
        if (items.empty())
            return;
        out += fmt::format("{}: {}\n", what, items.size());
        for (auto const& name : items)
            out += "  " + core::escape_controls(name) + "\n";
    };
    names("Rewrites added", plan.rewrites_added);
    names("Rewrites replaced", plan.rewrites_replaced);
    names("Wrappers added", plan.wrappers_added);
    names("Wrappers replaced", plan.wrappers_replaced);
    names("Preferences changed", plan.preferences_changed);
    return out;
}

// Gives the same plan as JSON: unchanged and left as counts, the rest as lists, under camelCase
// keys.
nlohmann::json to_json(Plan const& plan) {
    auto items = [](std::vector<Plan::Item> const& list) {
        auto out = nlohmann::json::array();
        for (auto const& item : list)
            out.push_back({{"name", item.name}, {"type", item.type}});
        return out;
    };
    return {{"added", items(plan.added)},
            {"replaced", items(plan.replaced)},
            {"unchanged", plan.unchanged.size()},
            {"left", plan.left},
            {"rewritesAdded", plan.rewrites_added},
            {"rewritesReplaced", plan.rewrites_replaced},
            {"wrappersAdded", plan.wrappers_added},
            {"wrappersReplaced", plan.wrappers_replaced},
            {"preferencesChanged", plan.preferences_changed}};
}

} // namespace routing::transfer
