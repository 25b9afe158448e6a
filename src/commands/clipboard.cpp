#include "commands/builtin.h"

#include "app/application.h"

#include <cstddef>
#include <optional>
#include <string>

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;
using bridge::Reply;

namespace {

// A link is far shorter; more is not read into a page for nothing.
constexpr std::size_t clipboard_text_limit = 1u << 20;

} // namespace

void register_clipboard_commands(app::Application& app, app::Commands& commands) {
    // The owner of the clipboard answers when it will: the reply waits for it, not the main loop.
    commands.add_deferred("clipboard_read_text", app::On::Main,
                          [&app](Call const&, Args const&, Reply const& reply) {
                              app.platform().read_clipboard_text([reply](std::optional<std::string> text) {
                                  if (!text)
                                      return reply.resolve(nullptr);
                                  if (text->size() > clipboard_text_limit)
                                      return reply.reject("the clipboard holds more text than a link");
                                  reply.resolve(json(std::move(*text)));
                              });
                          });
}

} // namespace commands
