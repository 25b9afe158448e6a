/*
 * Runs the export and import actions against the configuration folder found from the context's
 * identity, which holds lark-gate.db and settings.json. Export reads the rules and rewrites from
 * the database and the preferences from settings.json, writes them as one document and prints a
 * summary. Import reads a file, takes the instance lock unless it is a dry run, prepares a plan
 * against the database and settings, then applies it. Each path ends the process: 0 on success, 2
 * for a Refused fault, 1 for any other failure.
 */
#include "program/transfer.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "program/program.h"
#include "services/json_store.h"
#include "services/transfer.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace program {
namespace {

constexpr int io_exit_code = 1;
constexpr int refused_exit_code = 2;

// Callers rely on this never returning, so no code follows a failed step.
[[noreturn]] void stop(int code, std::string const& message) {
    std::fprintf(stderr, "lark-gate: %s\n", message.c_str());
    std::exit(code);
}

// File names come from the command line, so control characters are escaped before they reach the
// terminal.
std::string shown(std::string const& file) {
    return core::escape_controls(file);
}

struct Home {
    std::filesystem::path dir;
    std::filesystem::path database;
    std::filesystem::path settings;
};

// Only works out the paths; nothing is created here, and import creates the folder itself before
// it takes the lock.
Home home(app::Context const& context) {
    auto dir = core::app_config_dir(context.identity.identifier);
    if (!dir)
        stop(io_exit_code, "cannot find the configuration folder: " + dir.error());
    return {*dir, *dir / "lark-gate.db", *dir / "settings.json"};
}

// settings.json's entries; none when it is missing. `strict`: one that exists but cannot be read
// stops here, as writing over it would lose what it holds.
nlohmann::json read_settings(std::filesystem::path const& file, bool strict) {
    std::error_code ec;
    // A missing file gives an empty object; when exists itself fails, ec is set and the read below
    // reports the problem.
    if (!std::filesystem::exists(file, ec) && !ec)
        return nlohmann::json::object();
    auto read = services::read_store_file(file);
    if (read)
        return *read;
    if (strict)
        stop(io_exit_code,
             fmt::format("{} cannot be read ({}); nothing was imported", shown(file.string()), read.error()));
    // Not strict: a warning, then the export goes on with empty settings so the rules are still
    // written.
    std::fprintf(stderr, "lark-gate: %s cannot be read (%s); no wrappers or preferences exported\n",
                 shown(file.string()).c_str(), read.error().c_str());
    return nlohmann::json::object();
}

} // namespace

void export_rules(app::Context const& context, instance::Invocation const& invocation) {
    auto const where = home(context);
    auto rows = services::transfer::current_rules(where.database);
    if (!rows)
        stop(io_exit_code, rows.error());
    auto rewrites = services::transfer::current_rewrites(where.database);
    if (!rewrites)
        stop(io_exit_code, rewrites.error());
    auto const settings = read_settings(where.settings, false);
    auto const text = routing::transfer::write_document(
        *rows, settings,
        [](std::string const& note) { std::fprintf(stderr, "lark-gate: %s\n", note.c_str()); }, *rewrites);
    // The file is written before the summary, so a failed or refused write prints no counts.
    if (auto written = services::transfer::write_file(invocation.file, text, invocation.force); !written)
        stop(written.error().fault == services::transfer::Fault::Refused ? refused_exit_code : io_exit_code,
             fmt::format("{}: {}", shown(invocation.file), written.error().text));
    // The counts come from the written text itself, so the summary matches the file;
    // count("rules", "rule") gives "1 rule" for one entry and "3 rules" for three.
    auto const document = nlohmann::json::parse(text);
    auto const count = [&](char const* key, char const* one) {
        auto const n = document[key].size();
        return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
    };
    // Rewrites are named only when there are some, giving e.g. "Exported 2 rules, 4 wrappers and 1
    // preference to …".
    auto const rewritten = document["rewrites"].empty() ? std::string() : count("rewrites", "rewrite") + ", ";
    std::printf("Exported %s, %s%s and %s to %s\n", count("rules", "rule").c_str(), rewritten.c_str(),
                count("wrappers", "wrapper").c_str(), count("preferences", "preference").c_str(),
                shown(invocation.file).c_str());
    std::exit(0);
}

void import_rules(app::Context const& context, instance::Invocation const& invocation) {
    auto const bytes = services::transfer::read_file(invocation.file);
    auto const fault_code = [](services::transfer::Fault f) {
        return f == services::transfer::Fault::Refused ? refused_exit_code : io_exit_code;
    };
    if (!bytes)
        stop(fault_code(bytes.error().fault),
             fmt::format("{}: {}; nothing was imported", shown(invocation.file), bytes.error().text));
    auto const where = home(context);
    // Held while the import runs, so Lark Gate cannot start and write its preferences meanwhile; when
    // it runs already, its preferences are in its memory and only the rules can be imported here.
    std::optional<core::ExclusiveLock> lock;
    bool running = false;
    // A dry run writes nothing, so it creates no folder and takes no lock.
    if (!invocation.dry_run) {
        if (auto made = core::ensure_dir(where.dir); !made)
            stop(io_exit_code, made.error());
        // When a running instance holds the lock, running is set and the import goes on without
        // it; any other failure to take the lock stops with 1.
        auto taken = core::ExclusiveLock::take(where.dir / ".instance.lock", &running);
        if (taken)
            lock.emplace(std::move(*taken));
        else if (!running)
            stop(io_exit_code, taken.error());
    }
    // Strict unless a dry run, because the plan may write over settings.json and would lose what
    // an unreadable file holds.
    auto const settings = read_settings(where.settings, !invocation.dry_run);
    auto prepared = services::transfer::prepare(*bytes, where.database, settings);
    if (!prepared)
        stop(fault_code(prepared.error().fault),
             fmt::format("{}: {}; nothing was imported", shown(invocation.file), prepared.error().text));
    auto const& plan = prepared->plan;
    if (invocation.dry_run) {
        std::printf("%sA dry run: nothing was changed.\n", routing::transfer::describe(plan).c_str());
        std::exit(0);
    }
    // A running instance keeps its settings in memory, so only a plan that leaves settings alone
    // may go ahead while it runs.
    if (running && plan.changes_settings())
        stop(io_exit_code,
             "Lark Gate is running and keeps its wrappers and preferences in memory: import "
             "this file in Settings \u2192 Rules \u2192 Import\u2026, or quit Lark Gate and import "
             "again; nothing was imported");
    // Handed to import to write settings.json; it does nothing when the plan leaves settings
    // unchanged and otherwise replaces the whole file atomically.
    auto write_settings = [&]() -> core::Result<void> {
        if (!plan.changes_settings())
            return {};
        auto const text = LG_TRY(services::serialize_store(plan.settings_after));
        return core::write_atomically(where.settings, text);
    };
    // The database's migrations go in with the prepared plan and the settings writer; any failure
    // ends with 1.
    if (auto done = services::transfer::import(where.database, rules_migrations(), *prepared, write_settings);
        !done)
        stop(io_exit_code, done.error() + "; nothing was imported");
    std::printf("%sImported.\n", routing::transfer::describe(plan).c_str());
    std::exit(0);
}

} // namespace program
