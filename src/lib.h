#pragma once

#include "app/application.h"

namespace lark_gate {

// The facilities in their fixed start-up order, with the start-up hook and the command handler.
app::Builder make_builder();

// Builds the context on its own thread (deep stack), builds the application and runs it.
// Never returns: the process ends with the loop's code, or 101 when start-up fails.
[[noreturn]] void run();

} // namespace lark_gate
