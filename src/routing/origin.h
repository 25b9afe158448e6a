#pragma once

#include <cstdint>
#include <string>

// Where a link came from and which keys were held when it arrived, as far as the desktop could
// tell. Unknown stays unknown: a rule that asks for a source never matches a guess.
namespace routing {

enum class Modifier : std::uint8_t { Shift = 1, Ctrl = 2, Alt = 4, Super = 8 };
using Modifiers = std::uint8_t; // Modifier bits

enum class Certainty { Unknown, Likely, Sure };

struct Origin {
    std::string desktop_id; // the installed application's desktop id; empty when none matched
    std::string name;       // its name, as its desktop entry gives it
    std::string app_id;     // what the desktop said: WM_CLASS, a Wayland app id, an executable name
    std::string how;        // how it was found, for the user ("the focused window", "the drag source")
    Certainty certainty{Certainty::Unknown};
    Modifiers modifiers{0};
    bool modifiers_known{false};

    bool known() const { return certainty != Certainty::Unknown; }
    bool holds(Modifier m) const { return (modifiers & static_cast<Modifiers>(m)) != 0; }
};

} // namespace routing
