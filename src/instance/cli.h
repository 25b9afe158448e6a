#pragma once

#include "routing/origin.h"

#include <optional>
#include <string>
#include <vector>

// What the command line asks for. Read before anything else starts, so --help, --version and
// --which never open a window or touch the session bus.
namespace instance {

enum class Mode { Run, Help, Version, Which, Export, Import, Invalid };

struct Invocation {
    Mode mode{Mode::Run};
    std::vector<std::string> urls; // Run: to route; Which: exactly one
    std::string problem;           // Invalid: what to tell the user
    // Which: decide as if the link came from this application (a desktop id or an app id), with
    // these keys held.
    std::optional<std::string> from;
    std::optional<routing::Modifiers> holding;
    // Export, Import: the rules file; it names a file to write or read and nothing else.
    std::string file;
    bool dry_run{false}; // Import: print the plan, change nothing
    bool force{false};   // Export: replace a file that exists
};

inline constexpr std::size_t max_url_length = 65536;

Invocation parse_command_line(std::vector<std::string> const& args);

std::string usage(std::string const& program);

} // namespace instance
