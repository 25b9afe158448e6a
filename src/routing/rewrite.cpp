/*
 * Compiles the user's find-and-replace rules for links and runs them on a link. compile_rewrite
 * checks the name and replacement, compiles the pattern with the shared regex matcher compiler,
 * and checks each `$` reference in the replacement against the pattern's groups. shape_of reads
 * the pattern for a literal prefilter and a boundedness flag. Rewrites::build turns the stored
 * rows into that list, skipping inactive rows and reporting the ones that fail through warn. At
 * run time, byte_pairs and the literal let rewrite and quick pass by patterns whose literal cannot
 * be in the link; rewrite runs the rest in order under a time limit and returns the untouched
 * original link on any failure.
 */
#include "routing/rewrite.h"

#include "core/text.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace routing {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The bytes of the UTF-8 character that starts at `s[i]`.
std::size_t char_length(std::string_view s, std::size_t i) {
    // The lead byte decides the length: below 0x80 is one byte, below 0xe0 two, below 0xf0 three,
    // otherwise four.
    auto const c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // Clamped so a character cut off at the end never steps past it; for example, a lead byte 0xe2
    // in the last position gives 1.
    return std::min(n, s.size() - i);
}

// An empty literal means no prefilter. bounded starts true and is cleared by anything in the
// pattern that could backtrack far.
struct Shape {
    std::string literal;
    bool bounded{true};
};

// Reads a pattern ICU accepted: the longest run of characters every match must contain, taken
// outside groups and classes only, and whether a search with it could backtrack far. Anything it
// does not follow (alternation, flags, quoting) gives no run: the pattern then always runs.
Shape shape_of(std::string_view p) {
    Shape shape;
    // Alternation means no single run is required, `(?` opens flags, lookarounds or named groups,
    // and `\Q` quotes text the scanner would read as syntax; the run is kept only when none of
    // them appear.
    bool const filter = p.find('|') == std::string_view::npos && p.find("(?") == std::string_view::npos &&
                        p.find("\\Q") == std::string_view::npos;
    if (p.find("(?") != std::string_view::npos)
        shape.bounded = false;
    std::string best, run;
    // Keeps the longest run seen; on a tie the earlier run stays, because the comparison is
    // strict.
    auto flush = [&] {
        if (run.size() > best.size())
            best = run;
        run.clear();
    };
    // Only characters outside every group join a run, since a group may be optional, repeated or
    // alternated.
    int depth = 0;
    // Counts `*`, `+` and `{n,}` quantifiers anywhere in the pattern.
    int unbounded = 0;
    // What the last token was, for the quantifier after it.
    enum class Last { None, Literal, Group, Other } last = Last::None;
    // The byte length of the last literal character, so that a quantifier making it optional can
    // drop exactly that character from the run.
    std::size_t last_length = 0;
    for (std::size_t i = 0; i < p.size();) {
        char const c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char const next = p[i + 1];
            // `\1`–`\9` and `\k` are backreferences, which clear bounded.
            if ((next >= '1' && next <= '9') || next == 'k')
                shape.bounded = false;
            // An escaped ASCII punctuation mark such as `\.` or `\/` stands for that character.
            // Escaped letters and digits (`\d`, `\b`, `\x`), non-ASCII escapes and any escape
            // inside a group end the run.
            if (!is_ascii_alnum(next) && static_cast<unsigned char>(next) < 0x80 && depth == 0) {
                run += next;
                last = Last::Literal;
                last_length = 1;
            } else {
                flush();
                last = Last::Other;
            }
            // Steps over the backslash and the whole escaped character.
            i += 1 + char_length(p, i + 1);
            continue;
        }
        if (c == '[') {
            // To the bracket that closes it; ICU sets nest.
            int brackets = 0;
            // brackets counts nesting, and a backslash skips the byte after it so that `\]` does
            // not close the set. The loop stops at the closing `]`, or at the end when there is
            // none.
            for (; i < p.size(); ++i) {
                if (p[i] == '\\')
                    ++i;
                else if (p[i] == '[')
                    ++brackets;
                else if (p[i] == ']' && --brackets == 0)
                    break;
            }
            ++i;
            flush();
            last = Last::Other;
            continue;
        }
        // A quantifier applies only to the token before it, which is why that token is remembered.
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            // `*`, `?` and a `{` not followed by a digit from 1 to 9 allow zero repetitions; `+`
            // and `{2}` do not. Only the first digit is looked at, so `{10}` also counts as
            // required.
            bool const may_be_absent =
                c != '+' && !(c == '{' && i + 1 < p.size() && p[i + 1] >= '1' && p[i + 1] <= '9');
            bool open_ended = c == '*' || c == '+';
            if (c == '{') {
                auto const close = p.find('}', i);
                auto const body = p.substr(i, close == std::string_view::npos ? p.size() - i : close - i + 1);
                // `{2,}` has no upper limit; `{2,5}` has one.
                open_ended = body.ends_with(",}");
                i += body.size();
            } else
                ++i;
            if (i < p.size() && (p[i] == '?' || p[i] == '+'))
                ++i; // lazy or possessive
            // Drops the optional character from the run. For example, `https?://x` gives the run
            // `http`, which is flushed; `://x` later ties at four characters, so `http` stays the
            // literal.
            if (last == Last::Literal && may_be_absent)
                run.resize(run.size() - last_length);
            // An open-ended repetition of a group clears bounded.
            if (last == Last::Group && open_ended)
                shape.bounded = false;
            if (open_ended)
                ++unbounded;
            // The run ends even after a required quantifier: in `ab+c` the characters `ab` and `c`
            // are not adjacent in every match.
            flush();
            last = Last::Other;
            continue;
        }
        if (c == '(') {
            ++depth;
            flush();
            last = Last::Other;
            ++i;
            continue;
        }
        if (c == ')') {
            // Keeps depth from going below zero.
            depth = std::max(0, depth - 1);
            flush();
            last = Last::Group;
            ++i;
            continue;
        }
        auto const length = char_length(p, i);
        // `.`, `^` and `$` match no fixed text and end the run.
        if (depth == 0 && c != '.' && c != '^' && c != '$') {
            run.append(p.substr(i, length));
            last = Last::Literal;
            last_length = length;
        } else {
            flush();
            last = Last::Other;
        }
        i += length;
    }
    flush();
    // More than one open-ended repetition falls outside the bound that bounded promises.
    if (unbounded > 1)
        shape.bounded = false;
    if (filter)
        shape.literal = std::move(best);
    return shape;
}

// ICU reads `$n` (the longest number that names a group), `${name}` and `\x` in a replacement;
// anything else after `$` fails only when a link matches, so it is refused here.
core::Result<void> check_replacement(icu::RegexPattern const& pattern, std::string_view replacement) {
    // The number of groups is taken from a throwaway matcher.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> probe(pattern.matcher(status));
    if (U_FAILURE(status) || !probe)
        return core::error("The pattern cannot be used");
    auto const groups = probe->groupCount();
    // A backslash escapes the character after it, so `\$` is skipped rather than read as a
    // reference.
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '\\') {
            if (++i == replacement.size())
                return core::error("The replacement ends in a lone \\ (write \\\\ for a backslash)");
            continue;
        }
        if (replacement[i] != '$')
            continue;
        // Only the first digit is checked: ICU reads the longest number that names a group, so
        // with one group `$12` is `$1` followed by `2`. With no groups, `$1` is refused.
        if (i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
            if (replacement[i + 1] - '0' > groups)
                return core::error(
                    fmt::format("The replacement names group ${} but the pattern has {} group{}",
                                replacement[i + 1], groups, groups == 1 ? "" : "s"));
            continue;
        }
        if (i + 1 < replacement.size() && replacement[i + 1] == '{') {
            // The name is the text between `${` and the first `}` after it; groupNumberFromName
            // fails for a name the pattern does not define.
            auto const close = replacement.find('}', i);
            if (close == std::string_view::npos)
                return core::error("The replacement has a ${ without its }");
            auto const name = replacement.substr(i + 2, close - i - 2);
            status = U_ZERO_ERROR;
            pattern.groupNumberFromName(
                icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size()))), status);
            if (U_FAILURE(status))
                return core::error(fmt::format(
                    "The replacement names the group \u201c{}\u201d, which the pattern does not have", name));
            i = close;
            continue;
        }
        // Reached for a `$` followed by anything else, or at the very end of the replacement.
        return core::error(
            "A $ in the replacement must name a group ($1, ${name}); write \\$ for a dollar sign");
    }
    return {};
}

// Escapes control characters in at most the first 200 bytes and adds an ellipsis when the link is
// longer, for use in messages.
std::string shown(std::string_view link) {
    constexpr std::size_t length = 200;
    return core::escape_controls(link.substr(0, length)) + (link.size() > length ? "\u2026" : "");
}

} // namespace

core::Result<Rewrite> compile_rewrite(std::string_view name, std::string_view pattern,
                                      std::string_view replacement) {
    // The name and replacement are checked first, so their errors come before any pattern error.
    if (name.size() > max_rewrite_name)
        return core::error(fmt::format("The name is longer than {} characters", max_rewrite_name));
    if (replacement.size() > max_matcher_length)
        return core::error(fmt::format("The replacement is longer than {} characters", max_matcher_length));
    if (std::ranges::any_of(replacement, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return core::error("The replacement contains a control character");
    // The pattern is read as a regex matcher's value is, with its limits and its error texts.
    auto compiled = compile(MatcherKind::Regex, pattern);
    if (!compiled)
        return std::unexpected(compiled.error());
    LG_TRY(check_replacement(*compiled->regex, replacement));
    auto shape = shape_of(pattern);
    Rewrite r;
    // A rewrite without a name is shown by its pattern.
    auto const first = name.find_first_not_of(" \t");
    r.name = first == std::string_view::npos
                 ? std::string(pattern)
                 : std::string(name.substr(first, name.find_last_not_of(" \t") + 1 - first));
    r.pattern = std::string(pattern);
    r.replacement = std::string(replacement);
    r.regex = std::move(compiled->regex);
    r.literal = std::move(shape.literal);
    // Computed once here rather than on every link.
    r.literal_pairs = byte_pairs(r.literal);
    r.bounded = shape.bounded;
    return r;
}

// Keeps the rows' order, which is the order the rewrites run in. The id is set after compiling
// because compile_rewrite leaves it at 0.
Rewrites Rewrites::build(std::vector<StoredRewrite> rows, Warn const& warn) {
    Rewrites set;
    for (auto& row : rows) {
        if (!row.active)
            continue;
        auto compiled = compile_rewrite(row.name, row.pattern, row.replacement);
        if (!compiled) {
            if (warn)
                warn(fmt::format("rewrite {} (\u201c{}\u201d) is skipped: {}", row.id, row.name,
                                 compiled.error()));
            continue;
        }
        compiled->id = row.id;
        set.m_list.push_back(std::move(*compiled));
    }
    return set;
}

// Each adjacent byte pair sets one of 64 bits, at (a*31+b) mod 64. For example, "ab" gives
// 97*31+98 = 3105, and 3105 mod 64 = 33, so bit 33. A text shorter than two bytes gives 0.
std::uint64_t byte_pairs(std::string_view s) {
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        bits |= std::uint64_t{1} << ((static_cast<unsigned char>(s[i - 1]) * 31u +
                                      static_cast<unsigned char>(s[i])) &
                                     63u);
    return bits;
}

namespace {

bool may_match(Rewrite const& r, std::string_view href, std::uint64_t href_pairs) {
    if (r.literal.empty())
        return true;
    // The pair test can pass by chance through hash collisions but never fails for a link that
    // holds the literal; find then confirms. A one-byte literal has no pairs and relies on find
    // alone.
    return (r.literal_pairs & ~href_pairs) == 0 && href.find(r.literal) != std::string_view::npos;
}

} // namespace

bool Rewrites::quick(Link const& link) const {
    // Links other than http(s) are never rewritten, so they cost nothing.
    if (link.scheme != "http" && link.scheme != "https")
        return true;
    auto const pairs = byte_pairs(link.href);
    return std::ranges::all_of(m_list, [&](Rewrite const& r) {
        if (!may_match(r, link.href, pairs))
            return true;
        // Every rewrite that might apply must be bounded, and the link at most
        // quick_rewrite_length bytes long.
        return r.bounded && link.href.size() <= quick_rewrite_length;
    });
}

Rewritten rewrite(Link link, Rewrites const& rewrites) {
    Rewritten out;
    if (rewrites.empty() || (link.scheme != "http" && link.scheme != "https")) {
        out.link = std::move(link);
        return out;
    }
    // The growth limit is measured from the link before any rewrite, so several rewrites cannot
    // each add up to the limit.
    auto const before_size = link.href.size();
    Link current = link;
    // Drops every step and returns the link as it arrived, so no link is ever half rewritten.
    auto give_up = [&](std::string why) {
        out.steps.clear();
        out.stopped = std::move(why);
        out.link = std::move(link);
        return std::move(out);
    };
    auto pairs = byte_pairs(current.href);
    for (auto const& r : rewrites.list()) {
        if (!may_match(r, current.href, pairs))
            continue;
        UErrorCode status = U_ZERO_ERROR;
        auto input =
            icu::UnicodeString::fromUTF8(icu::StringPiece(current.href.data(), int32_t(current.href.size())));
        std::unique_ptr<icu::RegexMatcher> matcher(r.regex->matcher(input, status));
        if (U_FAILURE(status) || !matcher)
            return give_up(fmt::format("the rewrite \u201c{}\u201d could not run", r.name));
        matcher->setTimeLimit(regex_time_limit, status);
        auto replacement = icu::UnicodeString::fromUTF8(
            icu::StringPiece(r.replacement.data(), int32_t(r.replacement.size())));
        // Not replaceAll: it takes a search cut off for the end of the matches, and would give a
        // link half rewritten.
        icu::UnicodeString result;
        // The same status goes to find and to appendReplacement, so a failure in either ends the
        // loop and is checked below.
        while (matcher->find(status) && U_SUCCESS(status))
            matcher->appendReplacement(result, replacement, status);
        // A time-out and a stack overflow get their own message; other failures give ICU's error
        // name.
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
            return give_up(
                fmt::format("the rewrite \u201c{}\u201d took too long on this link and was cut off", r.name));
        if (U_FAILURE(status))
            return give_up(fmt::format("the rewrite \u201c{}\u201d failed: {}", r.name, u_errorName(status)));
        matcher->appendTail(result);
        std::string text;
        result.toUTF8String(text);
        // No match, or a replacement that leaves the text as it was, records no step.
        if (text == current.href)
            continue;
        if (text.size() > before_size + max_rewrite_growth)
            return give_up(
                fmt::format("the rewrite \u201c{}\u201d makes the link longer than {} more characters",
                            r.name, max_rewrite_growth));
        auto parsed = parse_link(text);
        if (!parsed)
            return give_up(fmt::format("the rewrite \u201c{}\u201d gives \u201c{}\u201d, which is not a link",
                                       r.name, shown(text)));
        if (parsed->scheme != "http" && parsed->scheme != "https")
            return give_up(fmt::format(
                "the rewrite \u201c{}\u201d gives \u201c{}\u201d, which is not an http or https link", r.name,
                shown(parsed->href)));
        // Changed only in a way a browser does not read (upper case in the host): no step.
        if (parsed->href == current.href)
            continue;
        // text stays the link as given, and the pairs are recomputed so the next rewrite filters
        // on the new link.
        parsed->text = current.text;
        current = std::move(*parsed);
        pairs = byte_pairs(current.href);
        out.steps.push_back({r.name, current.href});
    }
    out.link = std::move(current);
    return out;
}

} // namespace routing
