/*
 * Assembles and runs the application. make_builder registers the facilities in a fixed order,
 * together with a start-up hook that sets the accessory activation policy and the command handler.
 * run builds the generated context on a separate thread with an 8 MiB stack and derives platform
 * settings from the context's identity. It then builds and runs the application, and afterwards
 * either re-executes the process image when a restart was requested or exits with the loop's code.
 * A start-up failure goes through fatal, which ends the process with code 101.
 */
#include "lib.h"

#include "bridge/page_side.h"
#include "commands/app.h"
#include "facilities/autostart.h"
#include "facilities/log.h"
#include "facilities/shell.h"
#include "facilities/store.h"
#include "facilities/sql.h"
#include "facilities/window_state.h"
#include "routing/facility.h"
#include "rules_migrations.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace lark_gate {
namespace {

constexpr int fatal_exit_code = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string const& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, which is why stderr
    // is flushed first.
    std::_Exit(fatal_exit_code);
}

struct ContextJob {
    std::optional<app::Context> context;
    bool panicked{false};
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // Any exception becomes a flag: an exception escaping a pthread start routine would end the
    // whole process, and the flag is read only after the join.
    try {
        job->context = app::generated_context();
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// The context is built on a thread of its own with a deep stack, and start-up waits for it.
app::Context build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int const rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(thread, "gen-app-context"); // the kernel keeps 15 characters
    // job lives on this stack, so the join must come before job is read or goes out of scope.
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context)
        fatal("the generated application context panicked during its creation");
    return std::move(*job.context);
}

platform::Settings platform_settings(app::Context const& context) {
    platform::Settings s;
    // Both the scheme and the program name are taken from the package name.
    s.scheme = context.identity.package_name;
    s.program_name = context.identity.package_name;
    s.display_name = context.identity.product_name;
    s.page_side_script = std::string(bridge::page_side_script);
    // Test-only: lets a WebDriver session attach. Off unless the environment asks for it.
    if (char const* v = std::getenv("LARK_GATE_AUTOMATION"); v && std::strcmp(v, "1") == 0)
        s.automation = platform::Automation::Allowed;
    // Developer switch: echo page console lines on standard output (start-up benchmark).
    if (char const* v = std::getenv("LARK_GATE_CONSOLE"); v && std::strcmp(v, "1") == 0)
        s.console_to_stdout = true;
    return s;
}

} // namespace

std::vector<facilities::Migration> rules_migrations() {
    return {facilities::Migration{1, "Create Rules Table v1", std::string(create_rules_table_v1),
                                  facilities::MigrationKind::Up},
            facilities::Migration{2, "Add rule position", std::string(add_rule_position_v2),
                                  facilities::MigrationKind::Up}};
}

app::Builder make_builder() {
    facilities::MigrationTable migrations;
    // Migrations are keyed by database URL and applied to lark-gate.db as versions 1 and 2.
    migrations["sqlite:lark-gate.db"] = rules_migrations();

    app::Builder builder;
    builder.facility(std::make_unique<facilities::SqlFacility>(std::move(migrations)))
        .facility(std::make_unique<facilities::ProcessFacility>())
        .facility(std::make_unique<facilities::LogFacility>())
        .facility(std::make_unique<facilities::ShellFacility>())
        .facility(std::make_unique<facilities::StoreFacility>())
        .facility(std::make_unique<facilities::WindowStateFacility>(facilities::WindowStateSettings{}))
        .facility(std::make_unique<facilities::AutostartFacility>(
            facilities::AutostartSettings{facilities::Launcher::LaunchAgent, {"--flag1", "--flag2"}}))
        // After SQL: it reads the database that facility created and migrated.
        .facility(std::make_unique<routing::RoutingFacility>())
        .setup([](app::Application& application) -> Result<void> {
            application.platform().set_activation_policy(platform::ActivationPolicy::Accessory);
            return {};
        })
        .command_handler(commands::app::handle);
    return builder;
}

void run() {
    auto builder = make_builder();
    auto context = build_context_on_thread();
    auto settings = platform_settings(context);
    auto application = builder.build(std::move(context), std::move(settings));
    if (!application)
        fatal(fmt::format("error while running the application: {}", application.error()));
    int const code = (*application)->run();
    bool const restart = (*application)->restart_requested();
    // The application is destroyed before execv, because execv replaces the image without running
    // any destructor. If execv fails, perror reports it and the process still exits with the
    // loop's code.
    application->reset();
    if (restart) {
        // A fresh process image, started the way the first one was (no arguments are read).
        char self[] = "/proc/self/exe";
        char* const argv[] = {self, nullptr};
        execv(self, argv);
        std::perror("restart");
    }
    std::exit(code);
}

} // namespace lark_gate
