/*
 * Connects the page's Export… and Import… commands to the transfer services. The desktop chooser
 * runs on the main thread, and the file work is then posted to the workers. Export gathers the
 * stored rules, rewrites and live preferences, writes the document and reports counts. An import
 * is planned first, and the plan is parked in m_pending under a fresh token. rules_import_apply
 * writes it only when that token still matches, and rules_import_cancel drops it. There is one
 * slot, so a newer plan displaces an older one, and the older token then fails. m_lock guards the
 * token counter and the slot.
 */
#include "services/transfer_facility.h"

#include "app/commands.h"
#include "core/paths.h"
#include "core/text.h"
#include "services/store.h"

#include <fmt/format.h>

namespace services {
namespace {

constexpr char const* settings_file = "settings.json";

// Only the last path component, with control characters escaped, is shown in error texts and
// replies.
std::string file_name(std::string const& path) {
    return core::escape_controls(std::filesystem::path(path).filename().string());
}

} // namespace

core::Result<void> TransferFacility::initialize(app::Application& application) {
    m_app = &application;
    // Unlike window state, a missing configuration folder fails initialization, since the database
    // path is resolved against it.
    auto const dir = LG_TRY(core::app_config_dir(application.context().identity.identifier));
    m_database = LG_TRY(resolve_connection("sqlite:lark-gate.db", dir));
    return {};
}

// The preferences as the running program holds them: the store the pages write, not the file.
core::Result<bridge::json> TransferFacility::settings() {
    auto* stores = m_app->facility<StoreFacility>();
    // Without a store facility there are no live preferences, so export and planning go on with an
    // empty object.
    if (!stores)
        return bridge::json::object();
    auto& table = m_app->bridge().app_resources();
    auto const rid = LG_TRY(stores->load(table, settings_file));
    auto const store = LG_TRY(table.get<Store>(rid));
    auto entries = bridge::json::object();
    // Each entry is a two-element pair whose first element must be a string key.
    for (auto const& pair : store->entries())
        entries[pair[0].get<std::string>()] = pair[1];
    return entries;
}

// Runs as the import's write_settings callback, and its error fails the import. It writes the
// changed preference keys, plus linkWrappers when wrappers were added or replaced.
core::Result<void> TransferFacility::write_settings(transfer::Prepared const& prepared) {
    auto const& plan = prepared.plan;
    // A plan that changes no settings leaves the store untouched and never needs the store
    // facility.
    if (!plan.changes_settings())
        return {};
    auto* stores = m_app->facility<StoreFacility>();
    if (!stores)
        return core::error("the preferences cannot be written");
    auto& table = m_app->bridge().app_resources();
    auto const rid = LG_TRY(stores->load(table, settings_file));
    auto const store = LG_TRY(table.get<Store>(rid));
    std::vector<std::string> keys = plan.preferences_changed;
    if (!plan.wrappers_added.empty() || !plan.wrappers_replaced.empty())
        keys.push_back("linkWrappers");
    std::vector<std::pair<bridge::json, bool>> before;
    std::vector<StoreChange> changes;
    for (auto const& key : keys) {
        // get yields the value and whether the key was present. The rollback below uses that flag
        // to set the old value back or to remove a key that was absent before.
        before.push_back(store->get(key));
        // settings_after must hold every key listed here, or at throws.
        changes.push_back(store->set(key, plan.settings_after.at(key)));
    }
    if (auto saved = store->save(); !saved) {
        // The rules are taken back too: the preferences go back to what they were.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (before[i].second)
                store->set(keys[i], before[i].first);
            else
                store->remove(keys[i]);
        return core::error("the preferences could not be saved: " + saved.error());
    }
    // The change announcements are posted rather than sent from the worker thread this runs on,
    // and only after the file was saved.
    m_app->platform().post([stores, store, changes = std::move(changes)] {
        for (auto const& change : changes)
            stores->announce(*store, change);
    });
    return {};
}

void TransferFacility::register_commands(app::Commands& commands) {
    // The window is looked up on the main thread, and the reply is completed later, from the
    // chooser's callback or from the worker.
    commands.add_deferred(
        "rules_export", app::On::Main,
        [this](bridge::Call const& call, bridge::Args const&, bridge::Reply const& reply) {
            auto* window = m_app->window(call.caller.window_label);
            if (!window)
                return reply.reject("window not found");
            platform::FileChoice choice{
                true, "Export Rules", "Export", "lark-gate-rules.json", "Lark Gate rules", "*.json"};
            window->choose_file(choice, [this, reply](std::optional<std::string> path) {
                // A dismissed chooser resolves with null rather than rejecting, so the page can
                // tell cancelling apart from failing.
                if (!path)
                    return reply.resolve(nullptr);
                m_app->workers().post([this, reply, path = std::move(*path)] {
                    auto rows = transfer::current_rules(m_database);
                    if (!rows)
                        return reply.reject(rows.error());
                    auto rewrites = transfer::current_rewrites(m_database);
                    if (!rewrites)
                        return reply.reject(rewrites.error());
                    auto entries = settings();
                    if (!entries)
                        return reply.reject(entries.error());
                    auto notes = bridge::json::array();
                    // Notes raised while the document is written are collected and returned with
                    // the reply.
                    auto const text = routing::transfer::write_document(
                        *rows, *entries, [&](std::string const& note) { notes.push_back(note); }, *rewrites);
                    // The chooser asked before a file was replaced.
                    if (auto written = transfer::write_file(path, text, true); !written)
                        return reply.reject(fmt::format("{}: {}", file_name(path), written.error().text));
                    // The counts are taken by parsing the text just written, so they report what
                    // the file holds.
                    auto const document = bridge::json::parse(text);
                    reply.resolve({{"file", path},
                                   {"rules", document["rules"].size()},
                                   {"wrappers", document["wrappers"].size()},
                                   {"preferences", document["preferences"].size()},
                                   {"notes", std::move(notes)}});
                });
            });
        });
    commands.add_deferred(
        "rules_import_plan", app::On::Main,
        [this](bridge::Call const& call, bridge::Args const&, bridge::Reply const& reply) {
            auto* window = m_app->window(call.caller.window_label);
            if (!window)
                return reply.reject("window not found");
            platform::FileChoice choice{false, "Import Rules", "Import", "", "Lark Gate rules", "*.json"};
            window->choose_file(choice, [this, reply](std::optional<std::string> path) {
                if (!path)
                    return reply.resolve(nullptr);
                m_app->workers().post([this, reply, path = std::move(*path)] {
                    auto const name = file_name(path);
                    auto bytes = transfer::read_file(path);
                    if (!bytes)
                        return reply.reject(fmt::format("{}: {}", name, bytes.error().text));
                    auto entries = settings();
                    if (!entries)
                        return reply.reject(entries.error());
                    auto prepared = transfer::prepare(*bytes, m_database, *entries);
                    if (!prepared)
                        return reply.reject(fmt::format("{}: {}", name, prepared.error().text));
                    auto plan = routing::transfer::to_json(prepared->plan);
                    // The lock covers only the token and the slot. The file read and the planning
                    // happen before it is taken.
                    std::lock_guard lock(m_lock);
                    // Tokens start at 1 and only grow, so a token from an earlier plan never
                    // matches a later one.
                    auto const token = m_next_token++;
                    // Replaces any plan still waiting, and its token stops working.
                    m_pending = Pending{token, std::move(*prepared)};
                    reply.resolve({{"token", token}, {"file", name}, {"plan", std::move(plan)}});
                });
            });
        });
    commands.add("rules_import_apply", app::On::Workers,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
                     auto const token = LG_TRY(args.required<std::uint64_t>("token"));
                     std::optional<Pending> pending;
                     {
                         std::lock_guard lock(m_lock);
                         if (!m_pending || m_pending->token != token)
                             return core::error("this import is no longer planned; choose the file again");
                         // The plan is taken out under the lock and the lock is released before
                         // the import. If the import then fails, the plan is spent and the file
                         // must be chosen again.
                         pending = std::move(m_pending);
                         m_pending.reset();
                     }
                     LG_TRY(transfer::import(m_database, m_migrations, pending->prepared,
                                             [&] { return write_settings(pending->prepared); }));
                     return routing::transfer::to_json(pending->prepared.plan);
                 });
    // The page closed the plan without importing.
    commands.add("rules_import_cancel", app::On::Main,
                 [this](bridge::Call const&, bridge::Args const& args) -> core::Result<bridge::json> {
                     // Only a matching token clears the slot, so a late cancel of an old plan
                     // leaves a newer one in place. An unknown token still returns null.
                     auto const token = LG_TRY(args.required<std::uint64_t>("token"));
                     std::lock_guard lock(m_lock);
                     if (m_pending && m_pending->token == token)
                         m_pending.reset();
                     return nullptr;
                 });
}

} // namespace services
