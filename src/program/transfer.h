#pragma once

#include "app/context.h"
#include "instance/cli.h"

// --export and --import: the rules file of this home, without a window or the session bus.
namespace program {

[[noreturn]] void export_rules(app::Context const&, instance::Invocation const&);
[[noreturn]] void import_rules(app::Context const&, instance::Invocation const&);

} // namespace program
