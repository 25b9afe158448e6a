/*
 * Finds the first configured window whose label matches, or null when none does.
 */
#include "app/context.h"

namespace app {

const WindowConfig* Context::window(std::string_view label) const {
    for (auto const& w : windows)
        if (w.label == label)
            return &w;
    return nullptr;
}

} // namespace app
