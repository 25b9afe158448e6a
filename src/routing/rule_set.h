#pragma once

#include "routing/conditions.h"
#include "routing/matcher.h"
#include "routing/origin.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace routing {

class Rewrites;

// One row of the rules table as stored.
struct StoredRule {
    std::int64_t id{0};
    std::string name;
    std::string type;
    std::string matchers; // JSON text
    std::string application;
    bool active{true};
    std::optional<std::int64_t> position;
    std::optional<std::string> conditions; // JSON text; none when absent
    std::string combination{"any"};
};

// A rule that takes part in matching, its matchers compiled.
struct Rule {
    std::int64_t id{0};
    std::string name;
    std::string application;
    std::optional<std::int64_t> position;
    std::vector<Matcher> matchers; // none: every link meets them, when the rule has conditions
    Combination combination{Combination::Any};
    Conditions conditions;
};

struct Match {
    Rule const* rule{nullptr};
    Matcher const* matcher{nullptr}; // the first that matched; null for a rule without matchers
    std::string reason;
};

enum class Scope { Winner, All };

// Told about every stored rule or matcher that is skipped, and why.
using Warn = std::function<void(std::string const&)>;

// The active link rules in the user's order (position, then rules without one by id), indexed so
// that a domain or host lookup costs the number of labels in the link's host, whatever the
// number of rules. Immutable once built: readers share it without locks.
class RuleSet {
  public:
    static RuleSet build(std::vector<StoredRule> rows, Warn const& warn = {});

    // Matching rules in the user's order; the first is the winner. `Scope::Winner` stops at it.
    // Rules with conditions take part only when the origin meets them.
    std::vector<Match> decide(Link const&, Scope, Origin const&, Warn const& warn = {}) const;
    std::vector<Match> decide(Link const& link, Scope scope, Warn const& warn = {}) const {
        return decide(link, scope, Origin{}, warn);
    }

    std::size_t size() const { return m_rules.size(); }
    // Regular expressions are the one matcher whose cost is not bounded by the link's length.
    bool has_regex() const { return m_has_regex; }

    // The rewrites read with these rules, from the same version of the database; null for none.
    std::shared_ptr<Rewrites const> const& rewrites() const { return m_rewrites; }
    void set_rewrites(std::shared_ptr<Rewrites const> rewrites) { m_rewrites = std::move(rewrites); }

  private:
    struct Entry {
        std::uint32_t rule;    // index in m_rules, which is the rule's rank
        std::uint32_t matcher; // index in that rule's matchers
    };
    std::vector<Rule> m_rules;
    std::unordered_map<std::string, std::vector<Entry>> m_domains; // by host without port
    std::unordered_map<std::string, std::vector<Entry>> m_hosts;
    // Prefix and regex matchers, and rules without matchers (matcher index past their end), in rank order.
    std::vector<Entry> m_scanned;
    bool m_has_regex{false};
    std::shared_ptr<Rewrites const> m_rewrites;
};

} // namespace routing
