#pragma once

#include "core/logging.h"

#include <string>

// Which display the toolkit opens, settled before it starts.
namespace platform {

enum class LayerShell { NotAsked, Unreachable, Absent, Offered };

struct DisplayFacts {
    std::string gdk_backend;     // the user's GDK_BACKEND; empty when unset
    std::string wayland_display; // WAYLAND_DISPLAY
    std::string x_display;       // DISPLAY
    LayerShell layer_shell{LayerShell::NotAsked};
    std::string probe_error; // why the compositor could not be reached
};

enum class Backend { AsIs, X11 };

struct DisplayChoice {
    Backend backend{Backend::AsIs};
    core::logging::Level level{core::logging::Level::Debug};
    std::string note; // empty: nothing worth a record
};

// Pure: what to run on, given the environment and what the compositor answered.
DisplayChoice choose_display(DisplayFacts const&);

// Asks the Wayland compositor (when there is one) whether it offers the layer shell.
LayerShell probe_layer_shell(std::string* error);

// Reads the environment, asks the compositor and applies the choice; call before the toolkit starts.
DisplayChoice prepare_display();

} // namespace platform
