#include "desktop/exec.h"

#include "glib/ptr.h"

#include <glib.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace desktop {

std::expected<std::vector<std::string>, std::string> expand_exec(Entry const& entry) {
    int argc = 0;
    char** parsed = nullptr;
    glib::Error error;
    if (!g_shell_parse_argv(entry.exec.c_str(), &argc, &parsed, glib::out(error)))
        return std::unexpected(std::string("its Exec line cannot be read: ") + error->message);
    glib::Strv const owner(parsed);
    std::vector<std::string> argv;
    for (int i = 0; i < argc; ++i) {
        std::string_view const arg = parsed[i];
        if (arg == "%i") { // two arguments, or none without an icon
            if (!entry.icon.empty()) {
                argv.emplace_back("--icon");
                argv.push_back(entry.icon);
            }
            continue;
        }
        std::string out;
        for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] != '%' || k + 1 == arg.size()) {
                out += arg[k];
                continue;
            }
            switch (arg[++k]) {
            case '%':
                out += '%';
                break;
            case 'c':
                out += entry.name;
                break;
            case 'k':
                out += entry.file;
                break;
            // %f %F %u %U: the URL goes last, after the profile's arguments. %i inside a longer
            // argument cannot become two arguments. The rest are deprecated or unknown.
            default:
                break;
            }
        }
        // An argument that was only removed codes goes; one that was empty as written stays.
        if (!out.empty() || arg.empty())
            argv.push_back(std::move(out));
    }
    if (argv.empty() || argv.front().empty())
        return std::unexpected(std::string("its Exec line names no program"));
    // `flatpak run --file-forwarding ID @@u %u @@`: the markers enclose the files to forward, and
    // the link goes after the profile's arguments instead, where it is no file.
    if (std::filesystem::path(argv.front()).filename() == "flatpak")
        std::erase_if(argv, [](std::string const& a) { return a == "@@" || a == "@@u" || a == "@@f"; });
    return argv;
}

} // namespace desktop
