/*
 * Turns the arguments after the program name into an Invocation. One left-to-right pass reads
 * options until "--"; later checks refuse options that do not go together. Only then is each
 * collected link checked for length, UTF-8, syntax and scheme, so option errors are reported
 * first. Help and version return at once. Any problem gives Mode::Invalid with a message for the
 * user; text taken from the user has its control characters escaped before it can reach a
 * terminal.
 */
#include "instance/cli.h"

#include "core/text.h"
#include "routing/conditions.h"
#include "routing/link.h"

#include <fmt/format.h>

namespace instance {
namespace {

// Links that only make sense inside a page: opening them from outside would run or show
// whatever text the link carries.
bool refused_scheme(std::string const& scheme) {
    // A scheme is refused only when it matches exactly, so this comparison is case-sensitive.
    return scheme == "javascript" || scheme == "data";
}

// At most this many bytes of a non-UTF-8 argument are echoed back, followed by an ellipsis when it
// was longer.
constexpr std::size_t shown_length = 200;

// Returns an empty string for a link that may be routed, or otherwise the message explaining why
// it was refused.
std::string check_url(std::string const& text) {
    // The length is checked before the UTF-8 scan, so an argument of 65537 bytes is refused
    // without being scanned.
    if (text.size() > max_url_length)
        return fmt::format("a link longer than {} characters is not opened", max_url_length);
    // Everything after this (the rules, GLib, the applications) takes text; bytes that are no
    // UTF-8 stop here rather than reach them.
    if (auto const at = core::first_invalid_utf8(text); at < text.size())
        return fmt::format("not a link: {}{} is not UTF-8 text (byte {} is not part of a character)",
                           core::escape_controls(std::string_view(text).substr(0, shown_length)),
                           text.size() > shown_length ? "\u2026" : "", at);
    auto link = routing::parse_link(text);
    if (!link)
        return core::escape_controls(link.error()); // it quotes the text: a terminal shows it as it is
    if (refused_scheme(link->scheme))
        return fmt::format("{}: links are not opened from outside a page", link->scheme);
    return {};
}

// An application as a rule names it: a desktop id or an application id.
std::string check_from(std::string const& app) {
    // Refuses an empty value and one longer than max_app_length.
    if (app.empty() || app.size() > routing::max_app_length)
        return fmt::format("--from needs an application id or desktop id of 1 to {} characters",
                           routing::max_app_length);
    if (core::first_invalid_utf8(app) < app.size())
        return "--from: the application id is not UTF-8 text";
    // Bytes of 0x80 and above pass, since UTF-8 was already checked; only ASCII control bytes, DEL
    // and '/' are refused.
    for (unsigned char c : app)
        if (c < 0x20 || c == 0x7f || c == '/')
            return fmt::format(
                "--from: {} is no application id (a desktop id such as org.gnome.Terminal.desktop, "
                "or an application id such as xterm)",
                core::escape_controls(app));
    return {};
}

// "shift,ctrl"; "none" or nothing for no key held.
core::Result<routing::Modifiers> read_holding(std::string const& keys) {
    // A bit mask that each named key ORs into; naming a key twice is not an error.
    routing::Modifiers held = 0;
    // An empty string also gives 0, because the loop below never runs.
    if (keys == "none")
        return held;
    std::string_view rest = keys;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto key = rest.substr(0, comma);
        auto m = routing::modifier(key);
        if (!m)
            return core::error(
                fmt::format("--holding: unknown key \u201c{}\u201d; use shift, ctrl, alt or super, "
                            "separated by commas",
                            core::escape_controls(std::string(key))));
        held |= static_cast<routing::Modifiers>(*m);
        // For "shift,ctrl", the first pass takes "shift" and leaves "ctrl"; the second finds no
        // comma and leaves nothing, which ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // For "shift,", the comma is followed by an empty rest, which is refused here rather than
        // accepted as shift alone.
        if (comma != std::string_view::npos && rest.empty())
            return core::error("--holding: a comma with no key after it");
    }
    return held;
}

} // namespace

Invocation parse_command_line(std::vector<std::string> const& args) {
    Invocation out;
    // After "--", every argument is a link, even one that starts with '-'.
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& a = args[i];
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && (a == "--help" || a == "-h")) {
            // Help and version return before any later argument is read.
            return {Mode::Help, {}, {}};
        } else if (!options_done && (a == "--version" || a == "-V")) {
            return {Mode::Version, {}, {}};
        } else if (!options_done && a == "--which") {
            // "--which" as the last argument has no link after it.
            if (i + 1 >= args.size())
                return {Mode::Invalid, {}, "--which needs a link"};
            out.mode = Mode::Which;
            // The next argument is taken as the link even if it looks like an option.
            out.urls = {args[++i]};
        } else if (!options_done && a.starts_with("--which=")) {
            out.mode = Mode::Which;
            // 8 is the length of "--which=".
            out.urls = {a.substr(8)};
        } else if (!options_done && (a == "--from" || a.starts_with("--from=") || a == "--holding" ||
                                     a.starts_with("--holding="))) {
            bool const is_from = a.starts_with("--from");
            std::string value;
            // "--from=x" takes its value after '='; a bare "--from" takes the next argument.
            // "--from=" gives an empty value, which check_from refuses.
            if (auto eq = a.find('='); eq != std::string::npos)
                value = a.substr(eq + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return {Mode::Invalid, {}, fmt::format("{} needs a value", is_from ? "--from" : "--holding")};
            if (is_from) {
                if (auto problem = check_from(value); !problem.empty())
                    return {Mode::Invalid, {}, problem};
                out.from = value;
            } else {
                auto held = read_holding(value);
                if (!held)
                    return {Mode::Invalid, {}, held.error()};
                out.holding = *held;
            }
        } else if (!options_done && (a == "--export" || a == "--import" || a.starts_with("--export=") ||
                                     a.starts_with("--import="))) {
            auto const mode = a.starts_with("--export") ? Mode::Export : Mode::Import;
            auto const option = mode == Mode::Export ? "--export" : "--import";
            // Refused after another mode has been chosen, or after a file has already been given.
            if (out.mode != Mode::Run || !out.file.empty())
                return {Mode::Invalid, {}, fmt::format("{} goes alone, with its file", option)};
            if (auto eq = a.find('='); eq != std::string::npos)
                out.file = a.substr(eq + 1);
            else if (i + 1 < args.size())
                out.file = args[++i];
            // Covers both "--export=" and "--export" as the last argument.
            if (out.file.empty())
                return {Mode::Invalid, {}, fmt::format("{} needs a file", option)};
            out.mode = mode;
        } else if (!options_done && a == "--dry-run") {
            out.dry_run = true;
        } else if (!options_done && a == "--force") {
            out.force = true;
        } else if (!options_done && (a == "--flag1" || a == "--flag2")) {
            // What the login entry passes; they mean nothing.
        } else if (!options_done && a.starts_with("-") && a.size() > 1) {
            return {Mode::Invalid, {}, fmt::format("unknown option {}", core::escape_controls(a))};
        } else {
            // A link after --which, --export or --import is refused here.
            if (out.mode == Mode::Which)
                return {Mode::Invalid, {}, "--which takes one link and nothing else"};
            if (out.mode == Mode::Export || out.mode == Mode::Import)
                return {Mode::Invalid,
                        {},
                        fmt::format("{} takes one file and nothing else",
                                    out.mode == Mode::Export ? "--export" : "--import")};
            out.urls.push_back(a);
        }
    }
    // Once the loop is done, every option is checked against the mode that was chosen.
    if ((out.from || out.holding) && out.mode != Mode::Which)
        return {Mode::Invalid, {}, "--from and --holding go with --which"};
    if (!out.file.empty() && out.mode != Mode::Export && out.mode != Mode::Import)
        return {Mode::Invalid, {}, "--which goes alone, with its link"};
    if (out.dry_run && out.mode != Mode::Import)
        return {Mode::Invalid, {}, "--dry-run goes with --import"};
    if (out.force && out.mode != Mode::Export)
        return {Mode::Invalid, {}, "--force goes with --export"};
    if ((out.mode == Mode::Export || out.mode == Mode::Import) && !out.urls.empty())
        return {Mode::Invalid, {}, "links cannot be routed together with --export or --import"};
    // Links are checked last, so a bad option is reported before a bad link.
    for (auto const& url : out.urls)
        if (auto problem = check_url(url); !problem.empty())
            return {Mode::Invalid, {}, problem};
    return out;
}

std::string usage(std::string const& program) {
    // {0} stands for the program name on each usage line.
    return fmt::format("Usage: {0} [URL…]\n"
                       "       {0} --which URL [--from APP] [--holding KEYS]\n"
                       "       {0} --export FILE [--force]\n"
                       "       {0} --import FILE [--dry-run]\n"
                       "\n"
                       "Routes each URL by your rules to its application, as a link dropped on the\n"
                       "drop zone. When Lark Gate already runs, the links go to it and this process\n"
                       "ends at once; otherwise Lark Gate starts and opens them.\n"
                       "\n"
                       "  --which URL   print which application would open URL, and why; open nothing\n"
                       "  --from APP    with --which: as if the link came from APP (a desktop id such as\n"
                       "                org.gnome.Terminal.desktop, or an application id such as xterm)\n"
                       "  --holding KEYS  with --which: as if these keys were held (shift,ctrl,alt,super)\n"
                       "  --export FILE write your rules, wrappers and routing preferences to FILE;\n"
                       "                an existing FILE is replaced only with --force\n"
                       "  --import FILE add or replace rules (by name), wrappers and preferences from\n"
                       "                FILE; --dry-run prints what would change and changes nothing\n"
                       "  --help        show this text\n"
                       "  --version     show the version\n"
                       "\n"
                       "Exit status: 0 done, 1 a link not handed over or a file or the rules not read or\n"
                       "written, 2 a bad command line, a text that is not a link or a rules file that\n"
                       "is refused, 101 Lark Gate could not start.\n"
                       "More in lark-gate(1).\n",
                       program);
}

} // namespace instance
