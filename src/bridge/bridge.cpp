#include "bridge/bridge.h"

#include <fmt/format.h>

namespace bridge {

Reply::Reply(Sink sink) : m_state(std::make_shared<State>()) { m_state->sink = std::move(sink); }

Reply::State::~State() {
    if (!done.load() && sink)
        sink(false, json("the command ended without an answer"));
}

void Reply::answer(bool ok, json value) const {
    if (m_state->done.exchange(true))
        return;
    m_state->sink(ok, std::move(value));
}

void Bridge::register_command(std::string name, Handler handler) { m_commands[std::move(name)] = std::move(handler); }

void Bridge::set_app_handler(AppHandler handler) { m_app_handler = std::move(handler); }

void Bridge::handle_message(std::string_view message_json, Caller caller, Reply reply) const {
    auto message = json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply.reject("invalid message: expected an object with a `cmd` text");
        return;
    }
    Call call{message["cmd"].get<std::string>(), json::object(), std::move(caller)};
    if (auto it = message.find("args"); it != message.end() && it->is_object())
        call.args = *it;
    dispatch(call, reply);
}

void Bridge::dispatch(Call const& call, Reply const& reply) const {
    if (auto it = m_commands.find(call.command); it != m_commands.end()) {
        it->second(call, reply);
        return;
    }
    if (m_app_handler && m_app_handler(call, reply))
        return;
    reply.reject(fmt::format("Command {} not found", call.command));
}

} // namespace bridge
