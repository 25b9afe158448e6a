#pragma once

#include "app/commands.h"
#include "commands/menu_model.h"

#include <memory>
#include <string>

namespace app {
class Application;
}

namespace commands {

// menu_* (menu.cpp) and tray_* (tray.cpp) commands over one model. Menus, entries and tray icons
// live in the calling page's resource table. An entry is in at most one menu at a time: putting it
// into a second one (or twice into the same) is refused until it is removed from the first.
void register_menu_commands(app::Commands&, std::shared_ptr<State> const&);
void register_tray_commands(app::Commands&, std::shared_ptr<State> const&);

// Both, over a fresh model: the application's, or one over a host of fakes.
void register_menu_and_tray_commands(app::Commands&, MenuHost);
void register_menu_and_tray_commands(app::Application&, app::Commands&);

// Binds the shared model to the menu and tray commands; all of them run on the main thread, where
// the toolkit's menus live.
struct Registrar {
    app::Commands& commands;
    std::shared_ptr<State> state;

    // body: core::Result<json>(State&, Call const&, Args const&)
    template <typename F> void command(std::string name, F body) {
        commands.add(
            std::move(name), app::On::Main,
            [state = state, body](Call const& call, Args const& args) { return body(*state, call, args); });
    }

    // Commands on one menu object that answer nothing. act: core::Result<void>(State&, Call, Args, Node&)
    template <typename F> void node_action(std::string name, F act) {
        command(std::move(name), [act](State& s, Call const& call, Args const& args) -> core::Result<void> {
            auto node = LG_TRY(node_arg(s, call, args));
            return act(s, call, args, *node);
        });
    }

    // Commands on one tray icon that answer nothing. act: core::Result<void>(State&, Call, Args,
    // TrayResource&)
    template <typename F> void tray_action(std::string name, F act) {
        command(std::move(name), [act](State& s, Call const& call, Args const& args) -> core::Result<void> {
            auto tray = LG_TRY(tray_arg(s, call, args));
            return act(s, call, args, *tray);
        });
    }
};

} // namespace commands
