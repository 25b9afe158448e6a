/*
 * Turns the stored rule rows into an immutable RuleSet and answers which of its rules match a
 * link. build sorts the rows into the user's order and drops those that are inactive, not link
 * rules, unreadable, or have neither matchers nor conditions, telling Warn why. It then files each
 * kept rule's matchers as (rule index, matcher index) entries in a host map, a domain map or the
 * scan list. decide gathers candidates from the two maps by the link's host and its parent names,
 * then from the scan list, checks each candidate in full, and returns one match per rule in rank
 * order.
 */
#include "routing/rule_set.h"

#include "core/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

namespace routing {
namespace {

// Stored matcher lists are flat; anything nested deeper was not written by this program.
constexpr int max_matchers_depth = 4;

// Labels a row in warnings by its id and its name in curly quotes, e.g. rule 7 (“Mail”).
std::string describe(StoredRule const& row) {
    return fmt::format("rule {} (\u201c{}\u201d)", row.id, row.name);
}

// The matchers of one stored rule; nullopt when the text is not a list of {type, value}.
std::optional<std::vector<Matcher>> read_matchers(StoredRule const& row, Warn const& warn) {
    // The callback sees the depth of each value. Once one goes past max_matchers_depth the flag
    // sticks and every later value is refused too, and the whole rule is skipped below rather than
    // read with parts missing. The last argument turns a syntax error into a discarded value
    // instead of an exception.
    bool too_deep = false;
    auto parsed = nlohmann::json::parse(
        row.matchers,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > max_matchers_depth)
                too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep || parsed.is_discarded() || !parsed.is_array()) {
        if (warn)
            warn(fmt::format("{} skipped: its matchers are not a list of {{type, value}}", describe(row)));
        return std::nullopt;
    }
    // Matchers are read one by one: a bad one is warned about and dropped while its neighbours are
    // kept, so a rule may come back with fewer matchers than stored, or with none.
    std::vector<Matcher> out;
    for (auto const& item : parsed) {
        auto const* type = item.is_object() && item.contains("type") ? &item["type"] : nullptr;
        auto const* value = item.is_object() && item.contains("value") ? &item["value"] : nullptr;
        if (!type || !value || !type->is_string() || !value->is_string()) {
            if (warn)
                warn(fmt::format("{}: a matcher skipped: not a {{type, value}} object", describe(row)));
            continue;
        }
        // The stored key is "type"; a kind that matcher_kind does not know is dropped, and its
        // text is shown as JSON so odd characters stay visible.
        auto kind = matcher_kind(type->get_ref<std::string const&>());
        if (!kind) {
            if (warn)
                warn(fmt::format("{}: a matcher of unknown kind {} skipped", describe(row), type->dump()));
            continue;
        }
        // compile may refuse the value; its error text is passed on in the warning.
        auto compiled = compile(*kind, value->get_ref<std::string const&>());
        if (!compiled) {
            if (warn)
                warn(fmt::format("{}: {} matcher skipped: {}", describe(row), kind_name(*kind),
                                 compiled.error()));
            continue;
        }
        out.push_back(std::move(*compiled));
    }
    return out;
}

} // namespace

RuleSet RuleSet::build(std::vector<StoredRule> rows, Warn const& warn) {
    // The user's order; rows that another client wrote without a position come last, by id.
    std::ranges::stable_sort(rows, [](StoredRule const& a, StoredRule const& b) {
        // Rows with a position sort before those without (false sorts first), then by position,
        // then by id. For example, position 3 (id 1), no position (id 2) and position 1 (id 9)
        // come out as id 9, id 1, id 2.
        return std::tuple(!a.position.has_value(), a.position.value_or(0), a.id) <
               std::tuple(!b.position.has_value(), b.position.value_or(0), b.id);
    });
    RuleSet set;
    set.m_rules.reserve(rows.size());
    for (auto& row : rows) {
        // Only active link rules take part; file rules live in the same table.
        if (!row.active || row.type != "link")
            continue;
        auto matchers = read_matchers(row, warn);
        if (!matchers)
            continue;
        auto const combined = combination(row.combination);
        // Any text other than the two known combinations skips the rule. It is shown through
        // utf8_lossy because another client may have stored bytes that are not UTF-8, and JSON
        // dumping needs UTF-8.
        if (!combined) {
            if (warn)
                warn(fmt::format(
                    "{} skipped: its combination {} is neither \u201cany\u201d nor \u201call\u201d",
                    describe(row), nlohmann::json(core::utf8_lossy(row.combination)).dump()));
            continue;
        }
        Conditions conditions;
        // A missing conditions value means no conditions. A value that parse_conditions rejects
        // skips the whole rule rather than letting it match without them.
        if (row.conditions) {
            auto read = parse_conditions(*row.conditions);
            if (!read) {
                if (warn)
                    warn(fmt::format("{} skipped: {}", describe(row), read.error()));
                continue;
            }
            conditions = std::move(*read);
        }
        // A rule of conditions alone meets every link; one of neither means nothing.
        if (matchers->empty() && conditions.empty())
            continue;
        set.m_rules.push_back({row.id, std::move(row.name), std::move(row.application), row.position,
                               std::move(*matchers), *combined, std::move(conditions)});
    }
    // No rule can have more domain keys than matchers, so reserving the total matcher count keeps
    // the map from rehashing while it is filled.
    std::size_t names = 0;
    for (auto const& rule : set.m_rules)
        names += rule.matchers.size();
    set.m_domains.reserve(names);
    // r is both the rule's index and its rank. Entries appended here therefore keep m_scanned in
    // rank order, which decide relies on to stop early.
    for (std::uint32_t r = 0; r < set.m_rules.size(); ++r) {
        auto const& rule = set.m_rules[r];
        // Under "all" a pattern may run though it is not indexed.
        if (std::ranges::any_of(rule.matchers, [](Matcher const& m) { return m.kind == MatcherKind::Regex; }))
            set.m_has_regex = true;
        // A rule of conditions alone has no matcher to index. It is scanned for every link with
        // matcher index 0, which is past the end of its empty list and tells decide to check the
        // conditions only.
        if (rule.matchers.empty()) {
            set.m_scanned.push_back({r, 0});
            continue;
        }
        // Under "all" one matcher finds the candidates and the rest are checked on them: a domain
        // or host one when there is, as the index finds those without scanning.
        std::uint32_t first = 0, last = std::uint32_t(rule.matchers.size());
        // Under Any each matcher is indexed, since any one of them wins the rule. Under All only
        // one is: the first domain or host matcher, else the first matcher. For example, [prefix,
        // host, regex] under All indexes only the host matcher (m = 1), and decide tests the
        // prefix and the regex itself.
        if (rule.combination == Combination::All) {
            auto indexed = std::ranges::find_if(rule.matchers, [](Matcher const& m) {
                return m.kind == MatcherKind::Domain || m.kind == MatcherKind::Host;
            });
            first = indexed == rule.matchers.end() ? 0 : std::uint32_t(indexed - rule.matchers.begin());
            last = first + 1;
        }
        for (std::uint32_t m = first; m < last; ++m) {
            auto const& matcher = rule.matchers[m];
            // Domain matchers are looked up for the link's host and each parent name; host
            // matchers only for the exact host.
            switch (matcher.kind) {
            case MatcherKind::Domain:
                set.m_domains[matcher.host].push_back({r, m});
                break;
            case MatcherKind::Host:
                set.m_hosts[matcher.host].push_back({r, m});
                break;
            case MatcherKind::Regex:
            case MatcherKind::Prefix:
                set.m_scanned.push_back({r, m});
                break;
            }
        }
    }
    return set;
}

// Candidates come from the two host maps and the scan list. consider checks each one in full and
// keeps it with the reason text given by matches and holds; the results are then sorted by rank
// and cut to one per rule.
std::vector<Match> RuleSet::decide(Link const& link, Scope scope, Origin const& origin,
                                   Warn const& warn) const {
    struct Found {
        Entry entry;
        std::string reason;
    };
    std::vector<Found> found;
    // Rank orders entries by rule, then by matcher within the rule: (2, 0) comes before (2, 3),
    // which comes before (5, 0).
    auto rank = [](Entry e) { return std::pair(e.rule, e.matcher); };
    auto best = [&] {
        return std::ranges::min_element(found, {}, [&](Found const& f) { return rank(f.entry); });
    };
    auto test = [&](Rule const& rule, Matcher const& matcher, std::string* reason) {
        switch (matches(matcher, link, reason)) {
        case Outcome::Match:
            return true;
        // A regular expression that runs out of time counts as no match for this link. The warning
        // names the rule, the pattern and the link.
        case Outcome::TimedOut:
            if (warn)
                warn(fmt::format(
                    "rule {} (\u201c{}\u201d): the regular expression {} took too long on {}; skipped",
                    rule.id, rule.name, matcher.value, link.text));
            return false;
        case Outcome::NoMatch:
            return false;
        }
        return false;
    };
    auto consider = [&](Entry e) {
        auto const& rule = m_rules[e.rule];
        std::string reason;
        // An entry past the rule's matchers stands for a rule without matchers, which only its
        // conditions decide.
        if (e.matcher < rule.matchers.size()) {
            if (!test(rule, rule.matchers[e.matcher], &reason))
                return;
            // Under All the entry's own matcher was only the indexed one, so every other matcher
            // must match too, and one failure drops the candidate. The reasons are joined in the
            // rule's order whichever matcher found it: reasons A, B, C give "A; and B; and C".
            if (rule.combination == Combination::All && rule.matchers.size() > 1) {
                // Every matcher's reason, in the rule's own order.
                std::vector<std::string> all(rule.matchers.size());
                all[e.matcher] = std::move(reason);
                for (std::uint32_t m = 0; m < rule.matchers.size(); ++m)
                    if (m != e.matcher && !test(rule, rule.matchers[m], &all[m]))
                        return;
                reason = fmt::format("{}", fmt::join(all, "; and "));
            }
        }
        // Conditions are checked after the matchers, against the origin passed in. Their reason
        // follows the matchers' reason after "; " when there is one.
        if (!rule.conditions.empty()) {
            std::string held;
            if (!holds(rule.conditions, origin, &held))
                return;
            reason += (reason.empty() ? "" : "; ") + held;
        }
        found.push_back({e, std::move(reason)});
    };
    auto consider_all = [&](auto const& index, std::string const& key) {
        if (auto it = index.find(key); it != index.end())
            for (auto e : it->second)
                consider(e);
    };
    // With an empty host neither map is consulted, so only scanned entries can match.
    if (!link.host.empty()) {
        consider_all(m_hosts, link.host);
        // The host itself, then each parent name: "a.b.c", "b.c", "c".
        for (std::string_view suffix = link.host;;) {
            consider_all(m_domains, std::string(suffix));
            auto dot = suffix.find('.');
            if (dot == std::string_view::npos)
                break;
            // remove_prefix drops a label and its dot, so the loop ends after the last label,
            // which has no dot.
            suffix.remove_prefix(dot + 1);
        }
    }
    for (auto e : m_scanned) {
        // In rank order: once past the best rule found, nothing later can win.
        if (scope == Scope::Winner && !found.empty() && e.rule > best()->entry.rule)
            break;
        // An entry of the best rule itself is still considered, because its matcher may rank
        // before the one already found.
        consider(e);
    }
    // Sorting by rank puts each rule's entries side by side with the lowest matcher index first,
    // so unique keeps that one. One rule can be found more than once, e.g. through both a host and
    // a domain matcher under Any.
    std::ranges::sort(found, {}, [&](Found const& f) { return rank(f.entry); });
    // One entry per rule: its first matcher (in the rule's own order) that matched.
    auto dup = std::ranges::unique(found, {}, [](Found const& f) { return f.entry.rule; });
    found.erase(dup.begin(), dup.end());
    // The early stop above only saves work, so matches past the winner may still be in the list
    // here.
    if (scope == Scope::Winner && found.size() > 1)
        found.resize(1);
    std::vector<Match> out;
    out.reserve(found.size());
    for (auto& f : found) {
        auto const& rule = m_rules[f.entry.rule];
        // Matches point into m_rules and stay valid only while this RuleSet lives; a null matcher
        // marks a rule without matchers.
        auto const* matcher =
            f.entry.matcher < rule.matchers.size() ? &rule.matchers[f.entry.matcher] : nullptr;
        out.push_back({&rule, matcher, std::move(f.reason)});
    }
    return out;
}

} // namespace routing
