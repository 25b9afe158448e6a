#include "program/program.h"
#include "program/transfer.h"

#include "bridge/page_side.h"
#include "commands/builtin.h"
#include "commands/installed_apps.h"
#include "core/files.h"
#include "core/paths.h"
#include "desktop/notify.h"
#include "glib/ptr.h"
#include "instance/cli.h"
#include "instance/instance.h"
#include "platform/display.h"
#include "routing/clean.h"
#include "routing/conditions.h"
#include "routing/link.h"
#include "routing/schema.h"
#include "routing/schema_picker.h"
#include "routing/schema_recent.h"
#include "routing/unwrap.h"
#include "services/autostart.h"
#include "services/link_handler.h"
#include "services/log.h"
#include "services/pages_watch.h"
#include "services/process.h"
#include "services/recent_links.h"
#include "services/routing.h"
#include "services/shell.h"
#include "services/sql.h"
#include "services/store.h"
#include "services/transfer_facility.h"
#include "services/window_state.h"

#include "core/logging.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace program {
namespace {

constexpr int fatal_exit_code = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string const& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(fatal_exit_code);
}

struct ContextJob {
    std::optional<app::Context> context;
    bool panicked{false};
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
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
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context)
        fatal("the generated application context panicked during its creation");
    return std::move(*job.context);
}

platform::Settings platform_settings(app::Context const& context) {
    platform::Settings s;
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

services::PagesFacility::Settings pages_settings() {
    services::PagesFacility::Settings s;
    // Test-only, with the automation switch: the first wait before stopped pages start again.
    char const* automation = std::getenv("LARK_GATE_AUTOMATION");
    char const* wait = std::getenv("LARK_GATE_PAGES_RESTART_SECONDS");
    if (automation && std::strcmp(automation, "1") == 0 && wait)
        if (int seconds = std::atoi(wait); seconds > 0)
            s.first_wait = std::chrono::seconds(seconds);
    return s;
}

} // namespace

std::vector<services::Migration> rules_migrations() {
    return {services::Migration{1, "Create Rules Table v1", std::string(routing::create_rules_table_v1),
                                services::MigrationKind::Up},
            services::Migration{2, "Add rule position", std::string(routing::add_rule_position_v2),
                                services::MigrationKind::Up},
            services::Migration{3, "Add rewrites", std::string(routing::add_rewrites_v3),
                                services::MigrationKind::Up},
            services::Migration{4, "Add rule conditions", std::string(routing::add_rule_conditions_v4),
                                services::MigrationKind::Up},
            services::Migration{5, "Add picker choices", std::string(routing::add_picker_choices_v5),
                                services::MigrationKind::Up},
            services::Migration{6, "Add recent links", std::string(routing::add_recent_links_v6),
                                services::MigrationKind::Up}};
}

app::ApplicationBuilder make_builder() {
    services::MigrationTable migrations;
    migrations["sqlite:lark-gate.db"] = rules_migrations();

    // The installed applications are listed once the application runs, then kept.
    auto installed = std::make_shared<std::shared_ptr<commands::InstalledApps>>();
    app::ApplicationBuilder builder;
    builder
        .commands([installed](app::Application& application) {
            commands::register_builtin_commands(application);
            // The program's own command: its pages may call it though the permission table does not list it.
            app::Commands commands(application.bridge(), application.workers());
            commands::register_installed_apps_command(commands, [installed] { return installed->get(); });
        })
        .facility(std::make_unique<services::SqlFacility>(std::move(migrations)))
        .facility(std::make_unique<services::ProcessFacility>())
        .facility(std::make_unique<services::LogFacility>())
        .facility(std::make_unique<services::ShellFacility>())
        .facility(std::make_unique<services::StoreFacility>())
        .facility(std::make_unique<services::WindowStateFacility>(services::WindowStateSettings{}))
        .facility(std::make_unique<services::AutostartFacility>(
            services::AutostartSettings{services::Launcher::LaunchAgent, {"--flag1", "--flag2"}}))
        // After SQL: it reads the database that facility created and migrated.
        .facility(std::make_unique<services::RoutingFacility>())
        // After SQL and the preferences: it reads both at start.
        .facility(std::make_unique<services::RecentFacility>())
        .facility(std::make_unique<services::LinkHandlerFacility>())
        .facility(std::make_unique<services::TransferFacility>(rules_migrations()))
        .facility(std::make_unique<services::PagesFacility>(pages_settings()))
        .setup([installed](app::Application& application) -> core::Result<void> {
            application.platform().set_activation_policy(platform::ActivationPolicy::Accessory);
            auto* workers = &application.workers();
            auto* platform = &application.platform();
            *installed = std::make_shared<commands::InstalledApps>(
                [workers](std::function<void()> task) { workers->post(std::move(task)); },
                [platform](std::function<void()> task) { platform->post(std::move(task)); });
            // Pages that show the list (Settings) read it again.
            (*installed)->on_relisted([&application] { application.events().emit("apps-changed", nullptr); });
            (*installed)->start();
            return {};
        });
    return builder;
}

namespace {

constexpr int usage_exit_code = 2;

// --which: the decision for one link, from the rules as stored; no window, no session bus.
// --from: the origin a rule sees for a link from that application. A desktop id, or an id that
// names an installed entry once ".desktop" is added, brings the entry's name; either way the text
// is also the application id the desktop would have reported.
routing::Origin given_origin(instance::Invocation const& invocation) {
    routing::Origin origin;
    if (invocation.from) {
        std::string const& app = *invocation.from;
        std::string const id = app.ends_with(".desktop") ? app : app + ".desktop";
        origin.app_id = app.ends_with(".desktop") ? app.substr(0, app.size() - 8) : app;
        if (auto const entry = glib::adopt(g_desktop_app_info_new(id.c_str()))) {
            origin.desktop_id = id;
            if (char const* name = g_app_info_get_name(G_APP_INFO(entry.get())))
                origin.name = name;
        } else if (app.ends_with(".desktop")) {
            origin.desktop_id = app;
        }
        origin.how = "given with --from";
        origin.certainty = routing::Certainty::Sure;
    }
    if (invocation.holding) {
        origin.modifiers = *invocation.holding;
        origin.modifiers_known = true;
    }
    return origin;
}

[[noreturn]] void print_decision(app::Context const& context, std::string const& url,
                                 routing::Origin const& origin) {
    auto const dir = core::app_config_dir(context.identity.identifier);
    auto const file = dir ? *dir / "lark-gate.db" : std::filesystem::path();
    std::optional<core::Result<routing::Decision>> decision;
    // No folder or no file yet: no rules. A folder that cannot be looked into is a fault to report.
    std::error_code ec;
    bool const stored = dir && std::filesystem::exists(file, ec);
    if (ec) {
        std::fprintf(stderr, "lark-gate: cannot read the rules in %s: %s\n", file.c_str(),
                     ec.message().c_str());
        std::exit(1);
    }
    // The steps' preferences as the settings file holds them.
    auto const warn = [](std::string const& why) { std::fprintf(stderr, "lark-gate: %s\n", why.c_str()); };
    auto settings =
        dir ? services::read_store_file(*dir / "settings.json") : core::Result<bridge::json>(bridge::json());
    auto preferences = std::make_shared<routing::RoutingPreferences>();
    if (settings && settings->is_object()) {
        preferences->wrappers = std::make_shared<routing::UserWrappers const>(
            routing::read_wrappers(settings->value("linkWrappers", bridge::json()), warn));
        auto const expand = settings->value("expandShortLinks", bridge::json());
        preferences->expand_short_links = expand.is_boolean() && expand.get<bool>();
        preferences->short_hosts =
            routing::read_short_hosts(settings->value("shortLinkHosts", bridge::json()), warn);
        auto const clean = settings->value("removeTrackingParameters", bridge::json());
        preferences->remove_tracking = !(clean.is_boolean() && !clean.get<bool>());
    }
    routing::PreferencesSource const source = [preferences] { return preferences; };
    if (stored) {
        routing::Router router(file, warn, source);
        decision = router.decide(url, routing::Scope::All, origin);
    }
    if (decision && !*decision) {
        std::fprintf(stderr, "lark-gate: %s\n", decision->error().c_str());
        std::exit(routing::parse_link(url) ? 1 : usage_exit_code);
    }
    // Without rules the link still goes through the steps: what opens is the link they give.
    if (!decision) {
        auto const empty = std::filesystem::path();
        routing::Router router(empty, warn, source);
        if (auto link = routing::parse_link(url); link)
            decision = router.steps_only(url);
    }
    std::printf("%s\n", url.c_str());
    if (auto link = routing::parse_link(url); link && link->href != url)
        std::printf("As a browser reads it: %s\n", link->href.c_str());
    if (origin.known())
        std::printf("As if from: %s\n", routing::describe_source(origin).c_str());
    if (origin.modifiers_known)
        std::printf("Holding: %s\n",
                    origin.modifiers ? routing::modifiers_text(origin.modifiers).c_str() : "no key");
    if (decision && *decision) {
        auto const& d = **decision;
        for (auto const& hop : d.expanded)
            std::printf("Expanded (short link): %s\n", hop.c_str());
        if (!d.expand_stopped.empty())
            std::printf("Not expanded: %s; the short link is kept\n", d.expand_stopped.c_str());
        for (auto const& step : d.unwrapped)
            std::printf("Unwrapped (by %s): %s\n", step.by.c_str(), step.url.c_str());
        if (!d.unwrap_stopped.empty())
            std::printf("Not unwrapped: %s; it opens as given\n", d.unwrap_stopped.c_str());
        if (!d.cleaned.empty())
            std::printf("Cleaned (removed %s): %s\n", routing::join_names(d.cleaned).c_str(),
                        d.cleaned_url.c_str());
        for (auto const& step : d.rewritten)
            std::printf("Rewritten (by %s): %s\n", step.by.c_str(), step.url.c_str());
        if (!d.rewrite_stopped.empty())
            std::printf("Not rewritten: %s; it goes on as it was\n", d.rewrite_stopped.c_str());
        if (d.link.href != d.link.text)
            std::printf("Opens: %s\n", d.link.href.c_str());
    }
    if (!decision || !*decision || (*decision)->matches.empty()) {
        std::printf(
            "Opens with: \u201cOtherwise open with\u201d, or the picker under \u201cAsk me\u201d (Settings, "
            "General)\nWhy: no rule matches this link\n");
        std::exit(0);
    }
    auto const& matches = (*decision)->matches;
    auto const& winner = matches.front();
    std::printf("Opens in: %s\nRule: %s (#%lld)\nWhy: %s\n", winner.rule->application.c_str(),
                winner.rule->name.c_str(), static_cast<long long>(winner.rule->id), winner.reason.c_str());
    for (std::size_t i = 1; i < matches.size(); ++i)
        std::printf("Also matching: %s (#%lld, %s): %s\n", matches[i].rule->name.c_str(),
                    static_cast<long long>(matches[i].rule->id), matches[i].rule->application.c_str(),
                    matches[i].reason.c_str());
    std::exit(0);
}

// The configuration folder's lock, held until the process ends. A folder that cannot be made is
// no reason to refuse the start: the facilities report it themselves.
core::Result<std::optional<core::ExclusiveLock>> hold_config_dir(app::Identity const& identity) {
    auto const dir = core::app_config_dir(identity.identifier);
    if (!dir || !core::ensure_dir(*dir))
        return std::optional<core::ExclusiveLock>();
    bool busy = false;
    auto lock = core::ExclusiveLock::take(*dir / ".instance.lock", &busy);
    if (busy)
        return core::error(lock.error());
    if (!lock)
        return std::optional<core::ExclusiveLock>();
    return std::optional<core::ExclusiveLock>(std::move(*lock));
}

// A start that fails must be heard of without a terminal too (launch at login): a record in the
// log file and a desktop notification, both with the reason.
void report_start_failure(app::Identity const& identity, std::string const& message) {
    if (auto dir = core::app_log_dir(identity.identifier); dir && core::ensure_dir(*dir)) {
        services::LogFacility log;
        if (log.start(*dir / (identity.product_name + ".log"), nullptr))
            core::logging::error("app", message);
    }
    desktop::send(
        {identity.product_name, identity.identifier, identity.product_name + " could not start", message},
        2000);
}

} // namespace

void run(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto const invocation = instance::parse_command_line(args);
    std::string const program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "lark-gate";
    switch (invocation.mode) {
    case instance::Mode::Help:
        std::fputs(instance::usage(program).c_str(), stdout);
        std::exit(0);
    case instance::Mode::Invalid:
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), invocation.problem.c_str(),
                     program.c_str());
        std::exit(usage_exit_code);
    case instance::Mode::Version:
    case instance::Mode::Which:
    case instance::Mode::Export:
    case instance::Mode::Import:
    case instance::Mode::Run:
        break;
    }
    auto context = build_context_on_thread();
    if (invocation.mode == instance::Mode::Version) {
        std::printf("%s %s\n", context.identity.product_name.c_str(), context.identity.version.c_str());
        std::exit(0);
    }
    if (invocation.mode == instance::Mode::Which)
        print_decision(context, invocation.urls.front(), given_origin(invocation));
    if (invocation.mode == instance::Mode::Export)
        export_rules(context, invocation);
    if (invocation.mode == instance::Mode::Import)
        import_rules(context, invocation);

    // One instance per session: a later start hands its links over and ends here.
    std::string problem;
    auto single = instance::SingleInstance::claim(context.identity.identifier, &problem);
    if (single->role() == instance::SingleInstance::Role::Remote)
        std::exit(single->forward(argc, argv));

    // Whatever the session bus says, one process per configuration folder: a second one (another
    // bus, none at all) would write over the first one's preferences and window positions.
    auto const identity = context.identity;
    auto const held = hold_config_dir(identity);
    if (!held)
        fatal(fmt::format("{} is already running: {}. This start ends without touching its files.",
                          identity.product_name, held.error()));
    single->listen_for_links();

    // Before the toolkit opens its display; said once the log is there.
    auto const display = platform::prepare_display();
    auto builder = make_builder();
    auto settings = platform_settings(context);
    auto application = builder.build(std::move(context), std::move(settings));
    if (!application) {
        auto const message = display.level > core::logging::Level::Warn
                                 ? fmt::format("error while running the application: {}", application.error())
                                 : fmt::format("error while running the application: {} ({})",
                                               application.error(), display.note);
        report_start_failure(identity, message);
        fatal(message);
    }
    if (!display.note.empty())
        core::logging::write(display.level, "platform", display.note);
    if (!problem.empty())
        core::logging::warn("handler",
                            fmt::format("running without the session bus; a later start opens a second "
                                        "instance: {}",
                                        problem));
    auto* links = (*application)->facility<services::LinkHandlerFacility>();
    if (!invocation.urls.empty()) {
        // Started for these links: who asked for them, as a running instance would be told.
        instance::Sender self{instance::parent_chain("/proc", int(getpid())).processes, {}};
        if (char const* window = g_getenv("PARENT_WINDOW_ID");
            window && std::strlen(window) <= instance::max_parent_window)
            self.parent_window = window;
        links->open_links(invocation.urls, instance::DirectLaunch::InProcess, self);
    }
    // What the desktop portal told this start is not for the programs started later.
    g_unsetenv("PARENT_WINDOW_ID");
    single->on_links([links](std::vector<std::string> urls, instance::DirectLaunch direct,
                             instance::Sender const& sender) {
        return links->open_links(std::move(urls), direct, sender);
    });
    // A session ends its programs with SIGTERM at logout: the same clean exit as Quit, from the
    // main loop, so preferences and window positions are written and the tray's folder goes.
    std::vector<guint> signal_sources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal_sources.push_back(g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                // A second one while the exit is still under way (stuck on a disk, say) ends at once.
                static bool asked = false;
                if (std::exchange(asked, true))
                    std::_Exit(1);
                core::logging::info("app", "asked to end by a signal");
                static_cast<app::Application*>(data)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            application->get()));
    int const code = (*application)->run();
    for (guint source : signal_sources)
        g_source_remove(source);
    bool const restart = (*application)->restart_requested();
    single.reset();
    application->reset();
    if (restart) {
        // A fresh process image, started the way the first one was, without the links it routed.
        char self[] = "/proc/self/exe";
        char* const exec_argv[] = {self, nullptr};
        execv(self, exec_argv);
        std::perror("restart");
    }
    std::exit(code);
}

} // namespace program
