/*
 * Turns accelerator text such as "CmdOrCtrl+Shift+Q" into a GTK keyval and modifier mask by
 * splitting it on "+". Every token but the last must be a modifier name, matched without regard to
 * case, and the last token names the key. On failure the key is 0 and problem holds the reason. An
 * unknown modifier stops parsing at once and leaves the mask 0 as well.
 */
#include "platform/gtk/accelerator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace platform {

std::pair<guint, GdkModifierType> parse_accelerator(std::string_view text, std::string& problem) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::ranges::transform(out, out.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    unsigned mods = 0;
    guint key = 0;
    std::size_t start = 0;
    // Runs once per token; after the last token, start is set past the end, which ends the loop.
    // For "Ctrl++" (6 characters) the first token is "Ctrl". At start 5 the "+" found there is the
    // final character, so it becomes the key token "+" and start goes to 7.
    while (start <= text.size()) {
        auto end = text.find('+', start);
        // A trailing "+" is the plus key itself ("Ctrl++").
        if (end == start && end + 1 == text.size())
            end = std::string_view::npos;
        auto token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool const last = end == std::string_view::npos;
        start = last ? text.size() + 1 : end + 1;
        auto const t = lower(token);
        // Only tokens before the last are modifiers: CmdOrCtrl and its spellings map to Control,
        // Option to Mod1, and Cmd, Command and Meta to Super.
        if (!last) {
            if (t == "cmdorctrl" || t == "commandorcontrol" || t == "cmdorcontrol" || t == "ctrl" ||
                t == "control")
                mods |= GDK_CONTROL_MASK;
            else if (t == "shift")
                mods |= GDK_SHIFT_MASK;
            else if (t == "alt" || t == "option")
                mods |= GDK_MOD1_MASK;
            else if (t == "super" || t == "cmd" || t == "command" || t == "meta")
                mods |= GDK_SUPER_MASK;
            else {
                problem = fmt::format("unknown modifier `{}`", token);
                return {0, GdkModifierType(0)};
            }
            continue;
        }
        // A single character is lowered, so "Q" and "q" give the same keyval; Shift has to be
        // named as a modifier.
        if (token.size() == 1) {
            key = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(token[0])));
        } else {
            static std::pair<char const*, char const*> const aliases[] = {
                {"enter", "Return"},
                {"return", "Return"},
                {"esc", "Escape"},
                {"escape", "Escape"},
                {"space", "space"},
                {"plus", "plus"},
                {"backspace", "BackSpace"},
                {"pageup", "Page_Up"},
                {"pagedown", "Page_Down"},
                {"up", "Up"},
                {"down", "Down"},
                {"left", "Left"},
                {"right", "Right"},
                {"arrowup", "Up"},
                {"arrowdown", "Down"},
                {"arrowleft", "Left"},
                {"arrowright", "Right"},
                {"delete", "Delete"},
                {"insert", "Insert"},
                {"home", "Home"},
                {"end", "End"},
                {"tab", "Tab"},
            };
            // The table is matched against the lowered token, but a name not in it goes to GDK
            // with the user's casing, as in "F5".
            std::string name(token);
            for (auto [alias, gdk_name] : aliases)
                if (t == alias)
                    name = gdk_name;
            key = gdk_keyval_from_name(name.c_str());
            // Maps GDK's void symbol to 0, so the one check below covers both the single-character
            // and the named lookup.
            if (key == GDK_KEY_VoidSymbol)
                key = 0;
        }
        if (key == 0)
            problem = fmt::format("unknown key `{}`", token);
    }
    if (key == 0 && problem.empty())
        problem = "no key";
    return {key, GdkModifierType(mods)};
}

} // namespace platform
