/*
 * Registers the tray_* commands on a shared State. tray_create reads its options, wraps a native
 * tray in a TrayResource, and applies the handler, icon, menu and text. It then adds the tray to
 * the calling page's table and records its label and rid in State::trays under its id. The by-id
 * commands see only records that carry the caller's window label, while tray_action commands act
 * on a tray the caller names by rid. Icons and menus are taken from the same page's table.
 */
#include "commands/menu.h"

#include "commands/image_resource.h"

#include <fmt/format.h>

namespace commands {
namespace {

core::Result<void> set_icon(State& s, Call const& call, Args const& args, std::string_view key,
                            TrayResource& t) {
    // A missing icon rid clears the icon; a given one must name an ImageResource in the caller's
    // table.
    auto rid = LG_TRY(args.optional<std::uint32_t>(key));
    if (!rid)
        return t.tray->set_icon(nullptr);
    auto image = LG_TRY(s.table(call).get<ImageResource>(*rid));
    return t.tray->set_icon(&image->image);
}

core::Result<void> set_menu(State& s, Call const& call, Args const& args, std::string_view key,
                            TrayResource& t) {
    // A missing menu detaches the current one; a given one must be a `[rid, kind]` pair naming a
    // Menu, because only a Menu owns a native menu for the tray to show.
    auto value = LG_TRY(args.optional<json>(key));
    if (!value)
        return t.set_menu(nullptr);
    auto node = LG_TRY(pair_arg(s.table(call), args, key, *value));
    if (node->kind != Kind::Menu)
        return core::error(fmt::format("a tray icon's menu must be a Menu, not a {}", name_of(node->kind)));
    // TrayResource::set_menu still refuses a menu already shown by another tray.
    return t.set_menu(std::move(node));
}

void register_trays(app::Commands& commands, std::shared_ptr<State> const& state) {
    Registrar r{commands, state};
    r.command(
        "tray_create",
        [weak = std::weak_ptr(state)](State& s, Call const& call, Args const& args) -> core::Result<json> {
            auto options = LG_TRY(args.optional<json>("options")).value_or(json::object());
            if (!options.is_object())
                return core::error(args.invalid("options", "invalid type: " + bridge::describe(options) +
                                                               ", expected a map"));
            Args o(call.command, options);
            // "handler" is read from the top-level arguments, not from options.
            auto channel = LG_TRY(s.channel(args, "handler", call));
            auto id = LG_TRY(o.optional<std::string>("id")).value_or("");
            if (id.empty())
                id = s.generated_id("tray");
            auto& table = s.table(call);
            // Ids are shared by the whole State. The earlier tray's rid is closed in the table,
            // and its record is overwritten when the new one is stored.
            if (auto it = s.trays.find(id); it != s.trays.end()) {
                // A page that makes its tray again (after a reload) replaces it; another page may not.
                if (it->second.label != call.caller.window_label)
                    return core::error(fmt::format("a tray icon with the id `{}` already exists", id));
                (void)table.close(it->second.rid);
            }
            auto* menus = LG_TRY(s.menus());
            // An empty or missing "tempDirPath" keeps the default; any other folder must lie
            // inside host.icon_dirs.
            auto temp_dir = LG_TRY(s.icon_dir(LG_TRY(o.optional<std::string>("tempDirPath")).value_or("")));
            // The tray enters the table only at the end; if a step fails before that, the object
            // is dropped and its destructor removes the native tray.
            auto tray = std::make_shared<TrayResource>(weak.lock(), call.caller.window_label, id,
                                                       LG_TRY(menus->create_tray({id, temp_dir})));
            tray->channel = std::move(channel);
            LG_TRY(set_icon(s, call, o, "icon", *tray));
            LG_TRY(set_menu(s, call, o, "menu", *tray));
            tray->icon_as_template = LG_TRY(o.optional<bool>("iconAsTemplate")).value_or(false);
            tray->menu_on_left_click = LG_TRY(o.optional<bool>("menuOnLeftClick")).value_or(true);
            if (auto title = LG_TRY(o.optional<std::string>("title")))
                tray->tray->set_title(*title);
            if (auto tooltip = LG_TRY(o.optional<std::string>("tooltip")))
                tray->tray->set_tooltip(*tooltip);
            // The tray is shown only after every option has been applied.
            tray->tray->set_visible(true);
            // The rid is stored on the tray before the record, so release can later match the
            // record by both label and rid.
            tray->rid = table.add(tray);
            s.trays[id] = TrayRecord{call.caller.window_label, tray->rid};
            return json::array({tray->rid, id});
        });

    // Tray ids are the process's, but a page reaches only its own trays.
    auto own = [](State& s, Call const& call, std::string const& id) -> std::optional<std::uint32_t> {
        // An unknown id and another page's id both yield no rid, so a caller cannot tell them
        // apart.
        auto it = s.trays.find(id);
        if (it == s.trays.end() || it->second.label != call.caller.window_label)
            return std::nullopt;
        return it->second.rid;
    };
    // Answers the rid, or null when the id is not this page's.
    r.command("tray_get_by_id", [own](State& s, Call const& call, Args const& args) -> core::Result<json> {
        auto rid = own(s, call, LG_TRY(args.required<std::string>("id")));
        return rid ? json(*rid) : json(nullptr);
    });
    // Removing an unknown or foreign id is not an error, and the result of the close is ignored.
    r.command("tray_remove_by_id", [own](State& s, Call const& call, Args const& args) -> core::Result<json> {
        if (auto rid = own(s, call, LG_TRY(args.required<std::string>("id"))))
            (void)s.table(call).close(*rid);
        return json(nullptr);
    });

    r.tray_action("tray_set_icon", [](State& s, Call const& call, Args const& args, TrayResource& t) {
        return set_icon(s, call, args, "icon", t);
    });
    r.tray_action("tray_set_menu", [](State& s, Call const& call, Args const& args, TrayResource& t) {
        return set_menu(s, call, args, "menu", t);
    });
    // Panels draw the icon as given: the template flag is kept for the page only.
    r.tray_action("tray_set_icon_as_template",
                  [](State&, Call const&, Args const& args, TrayResource& t) -> core::Result<void> {
                      t.icon_as_template = LG_TRY(args.required<bool>("asTemplate"));
                      return {};
                  });
    // AppIndicator always opens the menu on a left click; the flag is kept for the page only.
    r.tray_action("tray_set_show_menu_on_left_click",
                  [](State&, Call const&, Args const& args, TrayResource& t) -> core::Result<void> {
                      t.menu_on_left_click = LG_TRY(args.required<bool>("onLeft"));
                      return {};
                  });
    r.tray_action("tray_set_temp_dir_path",
                  [](State& s, Call const&, Args const& args, TrayResource& t) -> core::Result<void> {
                      // An empty or missing path returns to the default folder; any other must
                      // pass the same check as tray_create.
                      return t.tray->set_temp_dir(
                          LG_TRY(s.icon_dir(LG_TRY(args.optional<std::string>("path")).value_or(""))));
                  });
    r.tray_action("tray_set_title",
                  [](State&, Call const&, Args const& args, TrayResource& t) -> core::Result<void> {
                      // A missing title sets an empty one.
                      t.tray->set_title(LG_TRY(args.optional<std::string>("title")).value_or(""));
                      return {};
                  });
    r.tray_action("tray_set_tooltip",
                  [](State&, Call const&, Args const& args, TrayResource& t) -> core::Result<void> {
                      t.tray->set_tooltip(LG_TRY(args.optional<std::string>("tooltip")).value_or(""));
                      return {};
                  });
    r.tray_action("tray_set_visible",
                  [](State&, Call const&, Args const& args, TrayResource& t) -> core::Result<void> {
                      t.tray->set_visible(LG_TRY(args.required<bool>("visible")));
                      return {};
                  });
}

} // namespace

// The only function here visible outside this file; the actual registration lives in the anonymous
// namespace.
void register_tray_commands(app::Commands& commands, std::shared_ptr<State> const& state) {
    register_trays(commands, state);
}

} // namespace commands
