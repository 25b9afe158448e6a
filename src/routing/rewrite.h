#pragma once

#include "core/result.h"
#include "routing/matcher.h"
#include "routing/rule_set.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

// The user's find-and-replace rules on a link (`twitter.com` → `xcancel.com`), run in their order
// after the link is unwrapped and cleaned, before rules match it.
namespace routing {

// One row of the rewrites table as stored.
struct StoredRewrite {
    std::int64_t id{0};
    std::string name;
    std::string pattern;
    std::string replacement;
    bool active{true};
    std::optional<std::int64_t> position;
};

// The active rewrites' rows in the user's order (position, then those without one by id); a
// database without the table has none.
core::Result<std::vector<StoredRewrite>> read_rewrites(sqlite3*);

struct Rewrite {
    std::int64_t id{0};
    std::string name;
    std::string pattern;
    std::string replacement;
    std::shared_ptr<icu::RegexPattern const> regex;
    // Text every match contains; a link without it is passed by without running the pattern.
    std::string literal;
    std::uint64_t literal_pairs{0}; // byte_pairs(literal)
    // No backreference, no repeated group, at most one unbounded repetition: its search over a
    // short link takes at most about the square of the link's length.
    bool bounded{false};
};

// Which byte pairs a text holds, hashed into 64 bits. A literal with a pair a link lacks is not in
// the link: most patterns are passed by without a search.
std::uint64_t byte_pairs(std::string_view);

inline constexpr std::size_t max_rewrite_name = 200;
// A rewritten link may be at most this much longer than the link before the rewrites.
inline constexpr std::size_t max_rewrite_growth = 4096;
// Links up to this long are rewritten where the decision is asked for (the main thread) when
// every pattern that could apply is bounded.
inline constexpr std::size_t quick_rewrite_length = 1024;

// The rewrite as it will run, or why it cannot (a pattern ICU refuses, a `$n` naming no group).
core::Result<Rewrite> compile_rewrite(std::string_view name, std::string_view pattern,
                                      std::string_view replacement);

// Compiled once per version of the rules database, shared by every decision.
class Rewrites {
  public:
    static Rewrites build(std::vector<StoredRewrite> rows, Warn const& warn = {});
    std::span<Rewrite const> list() const { return m_list; }
    bool empty() const { return m_list.empty(); }
    // Whether rewriting `link` stays short enough to do on the main thread.
    bool quick(Link const&) const;

  private:
    std::vector<Rewrite> m_list;
};

struct RewriteStep {
    std::string by; // the rewrite's name
    std::string url;
};

struct Rewritten {
    Link link; // `text` stays the link as it arrived
    std::vector<RewriteStep> steps;
    // Why the rewrites were given up; the link is then the one before them, as it was.
    std::string stopped;
};

// Each rewrite runs once, in order, on the link as the ones before left it; every occurrence is
// replaced. Only http(s) links are rewritten, and only into http(s) links.
Rewritten rewrite(Link link, Rewrites const&);

} // namespace routing
