#pragma once

// A desktop entry's Exec line made into arguments. C++ and GLib (g_shell_parse_argv) only.

#include <expected>
#include <string>
#include <vector>

namespace desktop {

// The fields of a desktop entry that its Exec line may refer to.
struct Entry {
    std::string exec; // the Exec value, its string escapes already undone (as GKeyFile returns it)
    std::string name; // Name, as shown (for %c)
    std::string icon; // Icon, may be empty (for %i)
    std::string file; // the desktop file's location (for %k)
};

// Exec split as g_shell_parse_argv does, then field codes expanded as the Desktop Entry
// Specification says: %f %F %u %U (and the deprecated %d %D %n %N %v %m) removed, %i becomes
// "--icon" and the Icon value (nothing without an icon), %c the name, %k the file, %% a "%".
// An argument that was nothing but removed codes is dropped, and so are Flatpak's file-forwarding
// markers (@@u, @@f, @@) after `flatpak`: what goes last is a link, no file. Errors: empty Exec,
// bad quoting.
std::expected<std::vector<std::string>, std::string> expand_exec(Entry const&);

} // namespace desktop
