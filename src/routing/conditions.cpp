/*
 * Reads, writes and tests a rule's conditions on where a link came from and which modifier keys
 * were held. parse_conditions turns the stored JSON text into Conditions through read_source,
 * check_app and read_modifiers, and fails on any key it does not know. to_json writes the same
 * shape back, listing modifiers in modifier_order. holds tests Conditions against an Origin,
 * matching application names with names_source and building the reason people see. The Origin has
 * its own JSON form, to_json and origin_from_json, which uses the same read_modifiers.
 */
#include "routing/conditions.h"

#include "core/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace routing {
namespace {

// Stored conditions are two levels deep; anything deeper was not written by this program.
constexpr int max_conditions_depth = 4;

// One fixed order for the people's text and for JSON lists, so a given set of bits is always
// written the same way, however it was given.
constexpr std::array modifier_order = {Modifier::Shift, Modifier::Ctrl, Modifier::Alt, Modifier::Super};

// Lowers ASCII letters only; every other byte, including the bytes of multibyte UTF-8, is left as
// it is.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

// lower keeps the length, so different sizes can never compare equal; the size test only returns
// early.
bool same_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

constexpr std::string_view desktop_suffix = ".desktop";

// "slack.desktop" gives "slack"; an id without the suffix comes back unchanged.
std::string_view without_suffix(std::string_view id) {
    if (id.ends_with(desktop_suffix))
        id.remove_suffix(desktop_suffix.size());
    return id;
}

// An application as a condition names it: text a person could type, no control characters.
core::Result<std::string> check_app(nlohmann::json const& item) {
    // size() counts bytes, so the 1 to 255 limit is in bytes, not characters.
    if (!item.is_string())
        return core::error("an application that is not text");
    auto const& app = item.get_ref<std::string const&>();
    if (app.empty() || app.size() > max_app_length)
        return core::error(fmt::format("an application id must have 1 to {} characters", max_app_length));
    if (core::first_invalid_utf8(app) < app.size())
        return core::error("an application id that is not UTF-8 text");
    // Reading bytes as unsigned keeps UTF-8 bytes of 0x80 and up from counting as below 0x20.
    for (unsigned char c : app)
        if (c < 0x20 || c == 0x7f || c == '/')
            return core::error(fmt::format("the application id {} has a character no id has",
                                           nlohmann::json(core::escape_controls(app)).dump()));
    return app;
}

core::Result<SourceCondition> read_source(nlohmann::json const& j) {
    if (!j.is_object())
        return core::error("the source condition is not an object");
    SourceCondition out;
    for (auto const& [key, value] : j.items()) {
        if (key == "not") {
            if (!value.is_boolean())
                return core::error("the source condition's \u201cnot\u201d is not true or false");
            out.negate = value.get<bool>();
        } else if (key == "apps") {
            if (!value.is_array() || value.empty() || value.size() > max_condition_apps)
                return core::error(fmt::format(
                    "the source condition's applications are not a list of 1 to {}", max_condition_apps));
            for (auto const& item : value)
                out.apps.push_back(LG_TRY(check_app(item)));
        } else {
            return core::error(
                fmt::format("the source condition has an unknown part {}", nlohmann::json(key).dump()));
        }
    }
    // An object with only "not", or an empty one, fails here; the "apps" branch already refuses an
    // empty list.
    if (out.apps.empty())
        return core::error("the source condition names no application");
    return out;
}

// A template so that parse_conditions can pass nlohmann::json and origin_from_json
// nlohmann::ordered_json. The bits are ORed, so a repeated name ("shift", "Shift") is harmless,
// and an empty list gives 0.
template <typename Json> core::Result<Modifiers> read_modifiers(Json const& j) {
    if (!j.is_array())
        return core::error("the held keys are not a list");
    Modifiers out = 0;
    for (auto const& item : j) {
        // A non-string item gives nullopt and so the same error as an unknown name; `template` is
        // needed because get_ref is a member template of a dependent type.
        auto m = item.is_string() ? modifier(item.template get_ref<std::string const&>()) : std::nullopt;
        if (!m)
            return core::error(fmt::format("the held key {} is none of shift, ctrl, alt, super",
                                           core::escape_controls(item.dump())));
        out |= static_cast<Modifiers>(*m);
    }
    return out;
}

std::string_view certainty_name(Certainty c) {
    switch (c) {
    case Certainty::Sure:
        return "sure";
    case Certainty::Likely:
        return "likely";
    case Certainty::Unknown:
        break;
    }
    // Unknown, and any value outside the enum, are written "unknown".
    return "unknown";
}

} // namespace

std::optional<Combination> combination(std::string_view name) {
    // Only the exact lower-case words are accepted; unlike modifier, "Any" is refused.
    if (name == "any")
        return Combination::Any;
    if (name == "all")
        return Combination::All;
    return std::nullopt;
}

std::string_view combination_name(Combination c) {
    // Any value but All writes "any".
    return c == Combination::All ? "all" : "any";
}

std::optional<Modifier> modifier(std::string_view name) {
    // Lowered first, so "Shift" and "CTRL" are accepted; "control" is also accepted and is written
    // back as "ctrl".
    auto const n = lower(name);
    if (n == "shift")
        return Modifier::Shift;
    if (n == "ctrl" || n == "control")
        return Modifier::Ctrl;
    if (n == "alt")
        return Modifier::Alt;
    if (n == "super")
        return Modifier::Super;
    return std::nullopt;
}

std::string_view modifier_name(Modifier m) {
    switch (m) {
    case Modifier::Shift:
        return "shift";
    case Modifier::Ctrl:
        return "ctrl";
    case Modifier::Alt:
        return "alt";
    case Modifier::Super:
        return "super";
    }
    // Reached only for a value outside the enum.
    return "";
}

std::string modifiers_text(Modifiers held) {
    std::string out;
    for (auto m : modifier_order) {
        if ((held & static_cast<Modifiers>(m)) == 0)
            continue;
        auto name = std::string(modifier_name(m));
        // Capitalises by subtracting 32 from the first letter, which relies on every name starting
        // with a lower-case letter: Shift|Ctrl gives "Shift+Ctrl".
        name[0] = char(name[0] - 32);
        out += (out.empty() ? "" : "+") + name;
    }
    return out;
}

core::Result<Conditions> parse_conditions(std::string_view text) {
    bool too_deep = false;
    // The callback discards every element once the depth limit is passed, and allow_exceptions is
    // false, so both too-deep and broken JSON come back without a throw and get the same error.
    auto parsed = nlohmann::json::parse(
        text,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > max_conditions_depth)
                too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep || parsed.is_discarded())
        return core::error("its conditions are not JSON this program wrote");
    Conditions out;
    // The JSON literal null reads as no conditions.
    if (parsed.is_null())
        return out;
    if (!parsed.is_object())
        return core::error("its conditions are not an object");
    for (auto const& [key, value] : parsed.items()) {
        if (key == "source") {
            // "source": null is taken as no source condition; "modifiers" has no null form, since
            // read_modifiers refuses anything but a list.
            if (!value.is_null())
                out.source = LG_TRY(read_source(value));
        } else if (key == "modifiers") {
            out.modifiers = LG_TRY(read_modifiers(value));
        } else {
            return core::error(fmt::format("it has a condition this version does not know: {}",
                                           core::escape_controls(nlohmann::json(key).dump())));
        }
    }
    return out;
}

nlohmann::ordered_json to_json(Conditions const& c) {
    using json = nlohmann::ordered_json;
    // Keys are written only when set, so empty Conditions give {}; "not" is written even when
    // false.
    json j = json::object();
    if (c.source)
        j["source"] = json::object({{"not", c.source->negate}, {"apps", c.source->apps}});
    if (c.modifiers != 0) {
        j["modifiers"] = json::array();
        for (auto m : modifier_order)
            if ((c.modifiers & static_cast<Modifiers>(m)) != 0)
                j["modifiers"].push_back(modifier_name(m));
    }
    return j;
}

bool names_source(std::string_view app, Origin const& origin) {
    // An origin that is not known matches no name.
    if (!origin.known())
        return false;
    // A desktop id is compared exactly, case included, so "Slack.desktop" does not name
    // "slack.desktop", while "Slack" does through without_suffix. An empty id field never matches.
    if (app.ends_with(desktop_suffix))
        return !origin.desktop_id.empty() && app == origin.desktop_id;
    return (!origin.app_id.empty() && same_without_case(app, origin.app_id)) ||
           (!origin.desktop_id.empty() && same_without_case(app, without_suffix(origin.desktop_id)));
}

std::string describe_source(Origin const& origin) {
    // Falls back from name and desktop id, to the desktop id alone, to the application id.
    if (!origin.known())
        return "an unknown application";
    if (!origin.name.empty() && !origin.desktop_id.empty())
        return fmt::format("{} ({})", origin.name, origin.desktop_id);
    if (!origin.desktop_id.empty())
        return origin.desktop_id;
    return fmt::format("the application {}", origin.app_id);
}

bool holds(Conditions const& c, Origin const& origin, std::string* reason) {
    // Every failing case returns before the end, so *reason is written only when the conditions
    // hold.
    std::string why;
    if (c.source) {
        // Unknown is no answer either way: "not from Slack" must not match a link from Slack
        // that nobody could see.
        if (!origin.known())
            return false;
        std::string const* named = nullptr;
        for (auto const& app : c.source->apps)
            if (names_source(app, origin)) {
                named = &app;
                break;
            }
        // Passes when found and not negated, or not found and negated; with "not" true and a
        // listed app found, true == true and the rule fails.
        if ((named != nullptr) == c.source->negate)
            return false;
        if (named)
            why = fmt::format("it came from {}", describe_source(origin));
        else
            why = fmt::format("it came from {}, which is not {}", describe_source(origin),
                              fmt::join(c.source->apps, " or "));
    }
    if (c.modifiers != 0) {
        // A subset test: a condition of Shift|Ctrl holds when Shift, Ctrl and Alt are held (the
        // AND gives Shift|Ctrl), but not when Shift alone is held.
        if (!origin.modifiers_known || (origin.modifiers & c.modifiers) != c.modifiers)
            return false;
        // m & (m - 1) is nonzero only when more than one bit is set, which picks "were" over
        // "was".
        why += fmt::format("{}{} {} held", why.empty() ? "" : "; ", modifiers_text(c.modifiers),
                           (c.modifiers & (c.modifiers - 1)) ? "were" : "was");
    }
    if (reason)
        *reason = std::move(why);
    return true;
}

nlohmann::ordered_json to_json(Origin const& o) {
    using json = nlohmann::ordered_json;
    json j = json::object();
    // An unknown source and unread modifiers are both written null, while modifiers read with none
    // held give [], and origin_from_json reads each back the same way.
    j["source"] = o.known() ? json::object({{"desktopId", o.desktop_id},
                                            {"name", o.name},
                                            {"appId", o.app_id},
                                            {"how", o.how},
                                            {"certainty", certainty_name(o.certainty)}})
                            : json(nullptr);
    if (o.modifiers_known) {
        j["modifiers"] = json::array();
        for (auto m : modifier_order)
            if (o.holds(m))
                j["modifiers"].push_back(modifier_name(m));
    } else {
        j["modifiers"] = nullptr;
    }
    return j;
}

core::Result<Origin> origin_from_json(nlohmann::ordered_json const& j) {
    Origin out;
    // null reads as a default Origin.
    if (j.is_null())
        return out;
    if (!j.is_object())
        return core::error("origin: not an object");
    for (auto const& [key, value] : j.items())
        if (key != "source" && key != "modifiers")
            return core::error(
                fmt::format("origin: unknown part {}", core::escape_controls(nlohmann::json(key).dump())));
    if (auto it = j.find("source"); it != j.end() && !it->is_null()) {
        if (!it->is_object())
            return core::error("origin: source is not an object");
        // An absent or null field leaves its target as it was; the length limit is max_app_length
        // * 4 bytes.
        auto text = [&](char const* name, std::string& into) -> core::Result<void> {
            auto f = it->find(name);
            if (f == it->end() || f->is_null())
                return {};
            if (!f->is_string())
                return core::error(fmt::format("origin: source.{} is not text", name));
            into = f->get<std::string>();
            if (into.size() > max_app_length * 4 || core::first_invalid_utf8(into) < into.size())
                return core::error(fmt::format("origin: source.{} is not a short UTF-8 text", name));
            return {};
        };
        for (auto const& [key, value] : it->items())
            if (key != "desktopId" && key != "name" && key != "appId" && key != "how" && key != "certainty")
                return core::error(fmt::format("origin: source has an unknown part {}",
                                               core::escape_controls(nlohmann::json(key).dump())));
        LG_TRY(text("desktopId", out.desktop_id));
        LG_TRY(text("name", out.name));
        LG_TRY(text("appId", out.app_id));
        LG_TRY(text("how", out.how));
        std::string certainty;
        LG_TRY(text("certainty", certainty));
        // Both a missing certainty and an empty one take this branch.
        if (certainty.empty())
            // An application named without a word on certainty was named on purpose (the tester).
            out.certainty =
                out.desktop_id.empty() && out.app_id.empty() ? Certainty::Unknown : Certainty::Sure;
        else if (certainty == "sure")
            out.certainty = Certainty::Sure;
        else if (certainty == "likely")
            out.certainty = Certainty::Likely;
        else if (certainty == "unknown")
            out.certainty = Certainty::Unknown;
        else
            return core::error("origin: source.certainty is none of sure, likely, unknown");
        // A source that reads as known must carry at least one id for names_source to compare.
        if (out.known() && out.desktop_id.empty() && out.app_id.empty())
            return core::error("origin: a known source needs a desktopId or an appId");
    }
    if (auto it = j.find("modifiers"); it != j.end() && !it->is_null()) {
        auto held = read_modifiers(*it);
        if (!held)
            return core::error("origin: " + held.error());
        out.modifiers = *held;
        out.modifiers_known = true;
    }
    return out;
}

} // namespace routing
