#pragma once

#include "app/application.h"
#include "services/sql.h"

namespace program {

// The rules database's schema history, oldest first.
std::vector<services::Migration> rules_migrations();

// The facilities in their fixed start-up order, with the start-up hook and the command handler.
app::ApplicationBuilder make_builder();

// Reads the command line; hands links to a running instance, or builds the context on its own
// thread (deep stack), builds the application and runs it. Never returns: the process ends with
// the loop's code, 2 for a bad command line, or 101 when start-up fails.
[[noreturn]] void run(int argc, char** argv);

} // namespace program
